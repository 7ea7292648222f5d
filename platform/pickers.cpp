#include "platform/pickers.h"

#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <optional>

#include "platform/paths.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"

namespace vdl {
namespace {

static_assert(sizeof(OPENFILENAMEW) == 152, "OPENFILENAMEW must have its 64-bit layout");

// Bound when a picker first opens: these libraries cost start-up time and memory.
SystemProc<decltype(GetOpenFileNameW)> procGetOpenFileNameW{L"comdlg32.dll", "GetOpenFileNameW"};
SystemProc<decltype(SHBrowseForFolderW)> procSHBrowseForFolderW{L"shell32.dll", "SHBrowseForFolderW"};
SystemProc<decltype(SHGetPathFromIDListW)> procSHGetPathFromIDListW{L"shell32.dll", "SHGetPathFromIDListW"};
SystemProc<decltype(CoInitializeEx)> procCoInitializeEx{L"ole32.dll", "CoInitializeEx"};
SystemProc<decltype(CoUninitialize)> procCoUninitialize{L"ole32.dll", "CoUninitialize"};
SystemProc<decltype(CoTaskMemFree)> procCoTaskMemFree{L"ole32.dll", "CoTaskMemFree"};
SystemProc<decltype(CoCreateInstance)> procCoCreateInstance{L"ole32.dll", "CoCreateInstance"};

// Spelt out here so that nothing links the uuid library for a few values.
constexpr CLSID kFileOpenDialogClass = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
constexpr IID kIFileOpenDialog = {0xd57c7288, 0xd4ad, 0x4768, {0xbe, 0x02, 0x9d, 0x96, 0x95, 0x32, 0xd9, 0x60}};
constexpr IID kIShellItem = {0x43826d1e, 0xe718, 0x42ee, {0xbc, 0x55, 0xa1, 0xe2, 0x61, 0xc3, 0x7b, 0xfe}};

// Releases a COM interface on scope exit.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    void** out() { return reinterpret_cast<void**>(&p); }
};

// Balances a successful CoInitializeEx (S_OK or S_FALSE) on every way out.
struct ComScope {
    bool owned = false;
    ComScope() {
        procCoUninitialize.get();  // bound first: the destructor must not fail to bind
        HRESULT hr = procCoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        // Negative: the thread already belongs to another apartment; work without our own.
        owned = static_cast<int32_t>(hr) >= 0;
    }
    ~ComScope() {
        if (owned) procCoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

struct PidlOwner {
    PIDLIST_ABSOLUTE pidl = nullptr;
    explicit PidlOwner(PIDLIST_ABSOLUTE p) : pidl(p) {}
    ~PidlOwner() {
        if (pidl) procCoTaskMemFree(pidl);
    }
    PidlOwner(const PidlOwner&) = delete;
    PidlOwner& operator=(const PidlOwner&) = delete;
};

}  // namespace

std::wstring wowFileFilter() {
    // Name, pattern, name, pattern, each ended by a NUL, and a second NUL at the end.
    std::wstring filter = toWide(tr("picker.wowFiles"));
    filter += L'\0';
    filter += L"Wow.exe";
    filter += L'\0';
    filter += toWide(tr("picker.exeFiles"));
    filter += L'\0';
    filter += L"*.exe";
    filter += L'\0';
    filter += L'\0';
    return filter;
}

std::string browseInitialFolder(const std::string& initialDir) {
    if (isBlank(initialDir)) return "";
    return path::clean(initialDir);
}

std::string browseWow(HWND owner) {
    std::wstring file(1024, L'\0');
    const wchar_t kName[] = L"Wow.exe";
    std::copy(std::begin(kName), std::end(kName), file.begin());
    std::wstring filter = wowFileFilter();

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = 1024;
    const std::wstring title = toWide(tr("picker.locateWow"));
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    ofn.lpstrDefExt = L"exe";
    if (!procGetOpenFileNameW(&ofn)) return "";
    return toUtf8(std::wstring_view(file.c_str()));
}

bool folderPickerItemDialog = true;

int CALLBACK browseFolderCallback(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data) {
    if (msg == BFFM_INITIALIZED && data != 0) {
        // Wine's first browser of a process fills its tree during the first request and
        // ends at the profile folder; a second request lands. Harmless where one suffices.
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
    }
    return 0;
}

namespace {

// The folder picker of Windows Vista and later: an address bar, search, the
// navigation pane. Nothing when it cannot be made (the old browser serves then);
// otherwise the chosen folder, or an empty text when the player cancelled.
std::optional<std::string> pickFolderWithItemDialog(HWND owner, const std::string& title, const std::string& initial) {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(procCoCreateInstance(kFileOpenDialogClass, nullptr, CLSCTX_INPROC_SERVER, kIFileOpenDialog,
                                    dialog.out())) ||
        !dialog.p)
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog.p->GetOptions(&options);
    if (FAILED(dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                                    FOS_NOCHANGEDIR)))
        return std::nullopt;
    Utf16Ptr titleWide = utf16ptr(title);
    if (titleWide.get()) dialog.p->SetTitle(titleWide.get());
    if (!initial.empty()) {
        auto [create, err] = bindSystemProc(L"shell32.dll", "SHCreateItemFromParsingName");
        ComPtr<IShellItem> folder;
        Utf16Ptr initialWide = utf16ptr(initial);
        if (!err && initialWide.get() &&
            SUCCEEDED(reinterpret_cast<decltype(&SHCreateItemFromParsingName)>(create)(initialWide.get(), nullptr,
                                                                                      kIShellItem, folder.out())) &&
            folder.p)
            dialog.p->SetFolder(folder.p);
    }
    if (FAILED(dialog.p->Show(owner))) return std::string();  // cancelled, or closed
    ComPtr<IShellItem> chosen;
    if (FAILED(dialog.p->GetResult(&chosen.p)) || !chosen.p) return std::string();
    PWSTR name = nullptr;
    if (FAILED(chosen.p->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return std::string();
    std::string path = toUtf8(std::wstring_view(name));
    procCoTaskMemFree(name);
    return path.empty() ? path : path::clean(path);
}

}  // namespace

std::string browseFolder(HWND owner, const std::string& title, const std::string& initialDir) {
    ComScope com;
    procCoTaskMemFree.get();  // bound first: a chosen folder's name is always freed
    if (folderPickerItemDialog)
        if (std::optional<std::string> chosen = pickFolderWithItemDialog(owner, title, browseInitialFolder(initialDir)))
            return *chosen;
    std::wstring displayName(32768, L'\0');
    std::string initial = browseInitialFolder(initialDir);
    Utf16Ptr initialWide = utf16ptr(initial);
    Utf16Ptr titleWide = utf16ptr(title);

    BROWSEINFOW bi{};
    bi.hwndOwner = owner;
    bi.pidlRoot = nullptr;
    bi.pszDisplayName = displayName.data();
    bi.lpszTitle = titleWide.get();
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    bi.lpfn = browseFolderCallback;
    bi.lParam = initial.empty() ? 0 : reinterpret_cast<LPARAM>(initialWide.get());
    bi.iImage = 0;

    // Bound before the browser opens, so that a chosen folder's list is always freed.
    procCoTaskMemFree.get();
    procSHGetPathFromIDListW.get();
    PidlOwner pidl(procSHBrowseForFolderW(&bi));
    if (!pidl.pidl) return "";
    std::wstring buf(32768, L'\0');
    if (!procSHGetPathFromIDListW(pidl.pidl, buf.data())) return "";
    std::string chosen = toUtf8(std::wstring_view(buf.c_str()));
    if (chosen.empty()) return "";
    return path::clean(chosen);
}

}  // namespace vdl
