#include "tests/support/testutil.h"

#include <winsock2.h>

#include <atomic>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"

namespace vdl::test {

namespace {
std::atomic<int> counter{0};
}

TempDir::TempDir(const std::string& tag) {
    path = path::join({tempDir(), format("vdl-%s-%u-%d-%s", tag.c_str(), processId(), counter++, kNonAsciiName)});
    (void)removeAll(path);
    (void)makeDirs(path);
}

TempDir::~TempDir() { (void)removeAll(path); }

std::string TempDir::operator/(const std::string& rel) const { return path::join({path, rel}); }

EnvOverride::EnvOverride(const std::string& n, const std::string& value, bool unset) : name(n) {
    hadOld = lookupEnv(name, old);
    SetEnvironmentVariableW(toWide(name).c_str(), unset ? nullptr : toWide(value).c_str());
}

EnvOverride::~EnvOverride() {
    SetEnvironmentVariableW(toWide(name).c_str(), hadOld ? toWide(old).c_str() : nullptr);
}

std::string pseudoRandomBytes(size_t n, uint64_t seed) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    std::string s(n, '\0');
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string readAll(const std::string& p) {
    auto [data, err] = readFile(p);
    return err ? std::string("<unreadable: ") + err.text() + ">" : data;
}

void writeAll(const std::string& p, const std::string& data) {
    (void)makeDirs(path::dir(p));
    (void)writeFile(p, data);
}

namespace {
LRESULT CALLBACK counterProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (auto* self = reinterpret_cast<MessageCounter*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
        self->messages.push_back(msg);
    return DefWindowProcW(hwnd, msg, wp, lp);
}
}  // namespace

MessageCounter::MessageCounter() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = counterProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VendralTestCounter";
        RegisterClassExW(&wc);
        registered = true;
    }
    hwnd = CreateWindowExW(0, L"VendralTestCounter", L"counter", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    pump();
    messages.clear();
}

MessageCounter::~MessageCounter() {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
}

void MessageCounter::pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int MessageCounter::count(UINT msg) const {
    int n = 0;
    for (UINT m : messages) n += (m == msg);
    return n;
}

bool runUnix(const std::vector<std::string>& args) {
    std::wstring cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? L"" : L" ") + (L"\"" + toWide(a) + L"\"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool portAnswers(int port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool ok = false;
    if (c != INVALID_SOCKET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = port > 0 && port < 65536 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        closesocket(c);
    }
    WSACleanup();
    return ok;
}

bool skipsAreFailures() { return !getEnv("VDL_NO_SKIPS").empty(); }

namespace {

// Tests never read or write the machine's own roaming settings (the launcher
// moves its settings to %APPDATA%\Vendral when its folder cannot be written,
// and reads them from there first): each test program gets a roaming folder of
// its own before any test runs, and child processes inherit it.
struct PrivateRoaming {
    std::string dir;
    PrivateRoaming() {
        wchar_t temp[MAX_PATH + 1] = {};
        if (!GetTempPathW(MAX_PATH + 1, temp)) return;
        dir = path::join({toUtf8(temp), format("vdl-roaming-%lu", static_cast<unsigned long>(GetCurrentProcessId()))});
        if (getEnv("VDL_TEST_ROAMING_SET").empty()) {
            SetEnvironmentVariableW(L"APPDATA", toWide(dir).c_str());
            SetEnvironmentVariableW(L"VDL_TEST_ROAMING_SET", L"1");
        } else {
            dir.clear();  // a child of a test program keeps its parent's folder
        }
    }
    ~PrivateRoaming() {
        if (!dir.empty()) (void)removeAll(dir);
    }
} privateRoaming;

}  // namespace

}  // namespace vdl::test
