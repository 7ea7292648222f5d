// The demo client's Wow.exe: a small window that shows what a game client
// would act on when the launcher starts it: the realm list files it finds in
// its folder, the version record, its working folder and its arguments.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"

namespace vdl {
namespace {

constexpr wchar_t kClassName[] = L"VendralDemoWow";
constexpr int kEditId = 100, kCloseId = 101;

// On success GetCurrentDirectoryW returns the length without the terminator, on failure 0, and for
// a short buffer the size it needs. Both 0 and anything from 4096 up therefore give ".".
std::string currentDir() {
    wchar_t buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    return n > 0 && n < 4096 ? toUtf8(std::wstring_view(buf, n)) : std::string(".");
}

// The game reads realmlist.wtf from its locale folder; older setups keep one in
// the client root or in Data. Every one of them is shown, as found on disk.
std::vector<std::string> realmlistCandidates(const std::string& root) {
    // These are candidates only: report() skips the ones that don't exist. If Data can't be read,
    // the two fixed paths still stand.
    std::vector<std::string> out{path::join({root, "realmlist.wtf"}), path::join({root, "Data", "realmlist.wtf"})};
    auto [entries, err] = readDir(path::join({root, "Data"}));
    if (!err)
        for (const DirEntry& e : entries)
            if (e.isDir) out.push_back(path::join({root, "Data", e.name, "realmlist.wtf"}));
    return out;
}

// Trimming comes first, so a final line break leaves no trailing space; a "\r\n" inside the text
// becomes two spaces.
std::string oneLine(std::string_view s) {
    std::string t(trimSpace(s));
    for (char& c : t)
        if (c == '\r' || c == '\n') c = ' ';
    return t;
}

std::string report() {
    // The working folder is only the fallback root. The files are looked up beside the executable,
    // which may be a different folder from the one shown under "Started in".
    std::string root = currentDir();
    auto [exe, exeErr] = executablePath();
    if (!exeErr) root = path::dir(exe);
    std::string out = "Vendral demo client - a stand-in for the game.\r\n\r\n";

    out += "Realm list:\r\n";
    int found = 0;
    for (const std::string& p : realmlistCandidates(root)) {
        if (!fileExists(p)) continue;
        auto [text, err] = readFile(p);
        // Drops the root and one separator: with a root of 7 characters the shown path starts at
        // index 8. The min keeps substr from throwing when the path is shorter than that.
        std::string rel = p.substr(std::min(p.size(), root.size() + 1));
        out += "    " + rel + ":  " + (err ? "<" + err.text() + ">" : oneLine(text)) + "\r\n";
        ++found;
    }
    if (found == 0) out += "    (no realmlist.wtf in this client)\r\n";

    auto [record, recErr] = readFile(path::join({root, ".vdl-client-version.json"}));
    out += "\r\nVersion record (.vdl-client-version.json):\r\n";
    if (recErr) out += "    (none)\r\n";
    // `rest` is a view into `record`, which must stay unchanged while the loop runs.
    for (std::string_view rest = record; !recErr && !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, nl));
        if (line.size() > 1) out += "    " + std::string(line) + "\r\n";  // the members, not the braces
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }

    out += "\r\nStarted in:\r\n    " + currentDir() + "\r\n";
    out += "\r\nArguments:\r\n";
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) out += "    " + quote(toUtf8(argv[i])) + "\r\n";
        // The argument array and its strings are one allocation, so this single call frees them
        // all.
        LocalFree(argv);
    }
    // argc stays 0 if the command line couldn't be split, so that case also reads as no arguments.
    if (argc <= 1) out += "    (none)\r\n";
    return out;
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE: {
        auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
        // The report is built once, while the window is being created; later changes on disk don't
        // show. The edit control needs "\r\n" to break lines.
        HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", toWide(report()).c_str(),
                                    WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                                    12, 12, 596, 300, hwnd, reinterpret_cast<HMENU>(kEditId), nullptr, nullptr);
        HWND close = CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 518, 322,
                                     90, 28, hwnd, reinterpret_cast<HMENU>(kCloseId), nullptr, nullptr);
        SendMessageW(edit, WM_SETFONT, font, TRUE);
        SendMessageW(close, WM_SETFONT, font, TRUE);
        return 0;
    }
    case WM_COMMAND:
        // IDCANCEL arrives when Esc is pressed, through IsDialogMessageW in the message loop.
        if (LOWORD(wp) == kCloseId || LOWORD(wp) == IDCANCEL) DestroyWindow(hwnd);
        return 0;
    // Ends the loop in run(); without it the process would live on with no window.
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The game fills Cache while it runs; so does the stand-in, so that the
// launcher's cache button has something to clear.
void touchCache() {
    auto [exe, err] = executablePath();
    if (err) return;
    std::string wdb = path::join({path::dir(exe), "Cache", "WDB", "enUS"});
    // The file is written only once its folders exist. A failure is ignored, and the window opens
    // all the same.
    if (!makeDirs(wdb)) (void)writeFile(path::join({wdb, "creaturecache.wdb"}), "WMOB demo cache\r\n");
}

int run(HINSTANCE inst) {
    touchCache();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) return 1;
    // The client area fits the controls with a margin of 12: 12 + 596 + 12 = 620 across, and 322 +
    // 28 + 12 = 362 down. AdjustWindowRect then adds the frame and caption.
    RECT r{0, 0, 620, 362};
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRect(&r, style, FALSE);
    int w = r.right - r.left, h = r.bottom - r.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    HWND hwnd = CreateWindowExW(0, kClassName, L"World of Warcraft - Vendral demo client", style, std::max(x, 0),
                                std::max(y, 0), w, h, nullptr, nullptr, inst, nullptr);
    if (!hwnd) return 1;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, so a plain truth test would keep looping
    // on an error.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace
}  // namespace vdl

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) { return vdl::run(inst); }
