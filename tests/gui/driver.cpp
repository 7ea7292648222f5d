#include "tests/gui/driver.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"

namespace vdl::gui {
namespace {

std::string exeDir() {
    auto [exe, err] = executablePath();
    return path::dir(exe);
}

std::string windowText(HWND h) {
    int n = GetWindowTextLengthW(h);
    std::wstring buf(size_t(std::max(n, 0)) + 1, L'\0');
    n = GetWindowTextW(h, buf.data(), n + 1);
    buf.resize(size_t(std::max(n, 0)));
    return toUtf8(buf);
}

std::wstring classOf(HWND h) {
    wchar_t buf[128] = {};
    GetClassNameW(h, buf, 128);
    return buf;
}

struct Search {
    DWORD pid;
    std::wstring cls;
    std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if ((s->pid == 0 || pid == s->pid) && IsWindowVisible(h) && classOf(h) == s->cls) s->found.push_back(h);
    return TRUE;
}

// The visible windows of class `cls` of process `pid`, or of any process when it is 0.
std::vector<HWND> windowsOf(DWORD pid, const wchar_t* cls) {
    Search s{pid, cls, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

BOOL CALLBACK boxText(HWND child, LPARAM lp) {
    auto* out = reinterpret_cast<std::string*>(lp);
    if (_wcsicmp(classOf(child).c_str(), L"Static") == 0) {
        std::string t = windowText(child);
        if (!t.empty() && out->empty()) *out = t;
    }
    return TRUE;
}

BOOL CALLBACK findPickerPart(HWND child, LPARAM lp) {
    std::wstring cls = classOf(child);
    if (cls == L"SysTreeView32" || cls == L"ExplorerBrowserControl") {
        *reinterpret_cast<bool*>(lp) = true;
        return FALSE;
    }
    return TRUE;
}

// A folder picker is a dialog too; it is told apart by its view of folders.
bool isFolderPicker(HWND dialog) {
    bool found = false;
    EnumChildWindows(dialog, findPickerPart, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The item dialog's "File name" line (its id is the common dialogs' cmb13 / edt1 place).
HWND nameLine(HWND dialog) {
    if (HWND h = GetDlgItem(dialog, 1152)) return h;
    return FindWindowExW(dialog, nullptr, L"Edit", nullptr);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(u_short(port));
    return a;
}

// A connection attempt that does not block: it completes, fails or waits in the background.
SOCKET startConnect(int port) {
    // The first socket call of a test run on its own may come here.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ioctlsocket(c, FIONBIO, &nonBlocking);
    sockaddr_in a = loopback(port);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return c;
}

std::vector<HWND> answered;

// The main window's scale: its width over the skin's.
double windowScale = 0.75;

void learnScale(HWND hwnd) {
    RECT r{};
    if (hwnd && GetWindowRect(hwnd, &r) && r.right > r.left) windowScale = (r.right - r.left) / 1536.0;
}

}  // namespace

Launcher::Launcher() {
    app = root / "app";
    home = root / "home";
    local = root / "local";
    roaming = root / "roaming";
    desktopClient = home + "\\Desktop\\Vendral WOW Client";
    (void)makeDirs(app);
    (void)makeDirs(home + "\\Desktop");
    (void)makeDirs(local);
    (void)makeDirs(roaming);
}

Launcher::~Launcher() {
    if (pi.hProcess) {
        if (running()) TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

void Launcher::installClient(const std::string& folder) {
    (void)makeDirs(folder + "\\Data\\enUS");
    std::string wow = path::join({exeDir(), VDL_GUI_FAKEWOW_DIR, "Wow.exe"});
    CopyFileW(toWide(wow).c_str(), toWide(folder + "\\Wow.exe").c_str(), FALSE);
}

bool Launcher::start(bool testHooks, const std::map<std::string, std::string>& env) {
    std::string name = !builtName.empty() ? builtName : testHooks ? "VendralLauncherTestHooks.exe" : "VendralLauncher.exe";
    std::string src = path::join({exeDir(), VDL_GUI_LAUNCHER_DIR, name});
    std::string exe = app + "\\VendralLauncher.exe";
    if (!CopyFileW(toWide(src).c_str(), toWide(exe).c_str(), FALSE)) return false;
    return startInstalled(env);
}

bool Launcher::startInstalled(const std::map<std::string, std::string>& env) {
    std::string exe = app + "\\VendralLauncher.exe";
    if (pi.hProcess) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        pi = {};
    }
    // Wine sets these itself from its prefix: only a Windows parent can override them.
    std::map<std::string, std::string> all = {{"USERPROFILE", home}, {"LOCALAPPDATA", local}, {"APPDATA", roaming}};
    for (const auto& [k, v] : env) all[k] = v;
    std::map<std::string, std::string> old;
    for (const auto& [k, v] : all) {
        old[k] = getEnv(k);
        SetEnvironmentVariableW(toWide(k).c_str(), toWide(v).c_str());
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = L"\"" + toWide(exe) + L"\"";
    BOOL ok = CreateProcessW(toWide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             toWide(app).c_str(), &si, &pi);
    for (const auto& [k, v] : old)
        SetEnvironmentVariableW(toWide(k).c_str(), v.empty() ? nullptr : toWide(v).c_str());
    if (!ok) return false;
    hwnd = findWindow(L"VendralLauncherNative", 20s);
    learnScale(hwnd);
    return hwnd && firstPaintShown(hwnd);
}

bool Launcher::follow(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    if (pi.hProcess) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    pi = {};
    pi.hProcess = h;
    pi.hThread = nullptr;
    pi.dwProcessId = pid;
    hwnd = findWindow(L"VendralLauncherNative", 20s);
    learnScale(hwnd);
    return hwnd != nullptr;
}

DWORD Launcher::startAgain(std::chrono::milliseconds wait) {
    std::string exe = app + "\\VendralLauncher.exe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION second{};
    std::wstring cmd = L"\"" + toWide(exe) + L"\"";
    if (!CreateProcessW(toWide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, toWide(app).c_str(), &si,
                        &second))
        return DWORD(-1);
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(second.hProcess, DWORD(wait.count())) == WAIT_OBJECT_0)
        GetExitCodeProcess(second.hProcess, &code);
    else
        TerminateProcess(second.hProcess, 1);
    CloseHandle(second.hProcess);
    CloseHandle(second.hThread);
    return code;
}

void Launcher::key(WORD vk) const {
    // Keys go to the window with the keyboard focus, through the launcher's
    // message loop, as typed keys do.
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    HWND target = hwnd;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &gi) && gi.hwndFocus) target = gi.hwndFocus;
    UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    PostMessageW(target, WM_KEYDOWN, vk, LPARAM(1 | (scan << 16)));
    PostMessageW(target, WM_KEYUP, vk, LPARAM(1 | (scan << 16) | (1u << 30) | (1u << 31)));
    Sleep(150);
}

void Launcher::terminate() {
    if (!pi.hProcess) return;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
    hwnd = nullptr;
}

bool Launcher::running(std::chrono::milliseconds wait) {
    return WaitForSingleObject(pi.hProcess, DWORD(wait.count())) == WAIT_TIMEOUT;
}

DWORD Launcher::exitCode() {
    DWORD code = 12345;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
}

POINT Launcher::toWindow(int x, int y) {
    return POINT{LONG(x * windowScale + 0.5), LONG(y * windowScale + 0.5)};
}

double Launcher::scale() { return windowScale; }

void Launcher::click(int x, int y) {
    POINT p = toWindow(x, y);
    LPARAM lp = MAKELPARAM(p.x, p.y);
    PostMessageW(hwnd, WM_MOUSEMOVE, 0, lp);
    PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    PostMessageW(hwnd, WM_LBUTTONUP, 0, lp);
}

void Launcher::repaint(UINT msg) {
    PostMessageW(hwnd, msg, 0, 0);
    Sleep(300);
}

RECT Launcher::windowRect() const {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

std::vector<Box> Launcher::boxes() const {
    std::vector<Box> out;
    for (HWND h : windowsOf(pi.dwProcessId, L"#32770")) {
        if (isFolderPicker(h)) continue;
        Box b;
        b.hwnd = h;
        b.title = windowText(h);
        EnumChildWindows(h, boxText, reinterpret_cast<LPARAM>(&b.text));
        b.owner = GetWindow(h, GW_OWNER);
        b.hasYesNo = GetDlgItem(h, IDYES) && GetDlgItem(h, IDNO);
        out.push_back(b);
    }
    return out;
}

Box Launcher::waitBox(std::chrono::milliseconds timeout) {
    Box found;
    waitUntil(
        [&] {
            for (const Box& b : boxes()) {
                if (std::find(answered.begin(), answered.end(), b.hwnd) != answered.end()) continue;
                found = b;
                return true;
            }
            return false;
        },
        timeout);
    if (found.hwnd) {
        Sleep(100);  // the text is laid out right after the box appears
        Box again = found;
        again.text.clear();
        EnumChildWindows(found.hwnd, boxText, reinterpret_cast<LPARAM>(&again.text));
        if (!again.text.empty()) found.text = again.text;
    }
    return found;
}

void Launcher::answer(const Box& b, int id) {
    answered.push_back(b.hwnd);
    HWND button = GetDlgItem(b.hwnd, id);
    PostMessageW(b.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    waitUntil([&] { return !IsWindow(b.hwnd); }, 5s);
}

Browser Launcher::waitBrowser(std::chrono::milliseconds timeout) {
    Browser found;
    waitUntil(
        [&] {
            for (HWND h : windowsOf(pi.dwProcessId, L"#32770")) {
                if (!isFolderPicker(h) || std::find(answered.begin(), answered.end(), h) != answered.end()) continue;
                found.hwnd = h;
                return true;
            }
            return false;
        },
        timeout);
    if (!found.hwnd) return found;
    found.edit = nameLine(found.hwnd);
    found.owner = GetWindow(found.hwnd, GW_OWNER);
    found.title = windowText(found.hwnd);
    Sleep(500);  // the view of folders fills in as the picker starts
    return found;
}

void Launcher::close(const Browser& b, int id) {
    answered.push_back(b.hwnd);
    PostMessageW(b.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(b.hwnd, id)));
    waitUntil([&] { return !IsWindow(b.hwnd); }, 5s);
}

void Launcher::choose(const Browser& b, const std::string& name) {
    SendMessageW(b.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(toWide(name).c_str()));
    close(b, IDOK);
}

HWND Launcher::findWindow(const wchar_t* cls, std::chrono::milliseconds timeout) const {
    HWND h = nullptr;
    waitUntil(
        [&] {
            auto v = windowsOf(pi.dwProcessId, cls);
            h = v.empty() ? nullptr : v.front();
            return h != nullptr;
        },
        timeout);
    return h;
}

int Launcher::countWindows(const wchar_t* cls) const { return int(windowsOf(pi.dwProcessId, cls).size()); }

HWND findAnyWindow(const wchar_t* cls, std::chrono::milliseconds timeout) {
    HWND h = nullptr;
    waitUntil(
        [&] {
            auto v = windowsOf(0, cls);
            h = v.empty() ? nullptr : v.front();
            return h != nullptr;
        },
        timeout);
    return h;
}

bool firstPaintShown(HWND hwnd, std::chrono::milliseconds timeout) {
    // The first paint has reached the screen once the play button's green face shows.
    learnScale(hwnd);
    POINT face = Launcher::toWindow(840, 600);
    return waitUntil(
        [&] {
            COLORREF c = capture(hwnd).at(face.x, face.y);
            return GetGValue(c) > 60 && GetGValue(c) > GetRValue(c) + 20;
        },
        timeout);
}

COLORREF Capture::at(int x, int y) const {
    uint32_t p = px[size_t(y) * w + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

Capture captureRect(int x, int y, int w, int h) {
    Capture c;
    c.w = w;
    c.h = h;
    c.px.resize(size_t(w) * h);
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, x, y, SRCCOPY);
    GdiFlush();
    std::copy_n(static_cast<const uint32_t*>(bits), c.px.size(), c.px.begin());
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    for (auto& p : c.px) p &= 0xFFFFFF;
    return c;
}

Capture capture(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return captureRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

Capture skinRect(const Launcher& l, int x, int y, int w, int h) {
    RECT r = l.windowRect();
    POINT a = Launcher::toWindow(x, y), b = Launcher::toWindow(x + w, y + h);
    return captureRect(r.left + a.x, r.top + a.y, b.x - a.x, b.y - a.y);
}

COLORREF statusDot(const Launcher& l) {
    POINT p = Launcher::toWindow(338, 763);
    return capture(l.hwnd).at(p.x, p.y);
}

void saveBMP(const Capture& c, const std::string& p) {
    std::string data;
    int rowBytes = (c.w * 3 + 3) & ~3;
    BITMAPFILEHEADER fh{};
    BITMAPINFOHEADER ih{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + rowBytes * c.h;
    ih.biSize = sizeof ih;
    ih.biWidth = c.w;
    ih.biHeight = -c.h;
    ih.biPlanes = 1;
    ih.biBitCount = 24;
    data.append(reinterpret_cast<const char*>(&fh), sizeof fh);
    data.append(reinterpret_cast<const char*>(&ih), sizeof ih);
    for (int y = 0; y < c.h; ++y) {
        std::string row(size_t(rowBytes), '\0');
        for (int x = 0; x < c.w; ++x) {
            uint32_t v = c.px[size_t(y) * c.w + x];
            row[3 * x] = char(v & 0xFF);
            row[3 * x + 1] = char((v >> 8) & 0xFF);
            row[3 * x + 2] = char((v >> 16) & 0xFF);
        }
        data += row;
    }
    (void)writeFile(p, data);
}

bool colorNear(COLORREF a, COLORREF b, int t) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= t && std::abs(GetGValue(a) - GetGValue(b)) <= t &&
           std::abs(GetBValue(a) - GetBValue(b)) <= t;
}

namespace {

// A socket listening on 127.0.0.1 at a free port.
uintptr_t listenOnLoopback(int backlog, int& port) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = loopback(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, backlog);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// One connection attempt to 127.0.0.1: 1 connected, -1 refused or failed,
// 0 still unanswered after `wait`.
int tryConnect(int port, std::chrono::milliseconds wait) {
    SOCKET c = startConnect(port);
    fd_set done, failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    FD_SET(c, &done);
    FD_SET(c, &failed);
    timeval tv{long(wait.count() / 1000), long(wait.count() % 1000 * 1000)};
    int ready = select(0, nullptr, &done, &failed, &tv);
    int result = ready <= 0 ? 0 : FD_ISSET(c, &done) ? 1 : -1;
    closesocket(c);
    return result;
}

}  // namespace

Listener::Listener() { sock = listenOnLoopback(16, port); }

Listener::Listener(int fixedPort) : port(fixedPort) { sock = listenOnLoopback(16, port); }

Listener::~Listener() { closesocket(SOCKET(sock)); }

StalledListener::StalledListener() {
    port = 0;
    sock = listenOnLoopback(1, port);
    // Nothing accepts: the first attempts fill the queue, and the system then
    // drops every further attempt's handshake, so the caller waits.
    for (int i = 0; i < 8; ++i) fillers.push_back(startConnect(port));
}

StalledListener::~StalledListener() {
    for (uintptr_t c : fillers) closesocket(SOCKET(c));
    closesocket(SOCKET(sock));
}

bool StalledListener::stalls(std::chrono::milliseconds wait) const { return tryConnect(port, wait) == 0; }

bool connects(int port, std::chrono::milliseconds wait) { return tryConnect(port, wait) > 0; }

int closedPort() {
    Listener l;
    return l.port;  // closed again when l goes
}

}  // namespace vdl::gui
