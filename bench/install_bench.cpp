// bench_install <manifest URL> <client root> install|verify|read|readquery|httpread|cpu [connections]
// install: one full-client synchronisation into an emptied root, with `connections`
// downloads at once (default: the launcher's); verify: the repair scan of an
// installed one; both print "<seconds> <bytes in the manifest>".
// read, readquery: the peer, a bare WinHTTP loop over the same URLs (nothing written
// or hashed) with 1 MiB WinHttpReadData calls, or asking WinHttpQueryDataAvailable first;
// httpread: the same through httpGet and httpRead.
// write: the peer that does an installer's own work on the wire and the disk: the
// bare loop writing what it receives below <client root> (one file per entry, the
// same 1 MiB reads and writes), nothing hashed; with `connections` loops at once,
// each on a session and connection of its own, taking the next file as it finishes one.
// cpu: the install with a real main window painting every progress repaint; prints
// "<seconds> <UI thread CPU seconds> <paints>".
// phases: the repair scan as verify, then one line "phase <ms> <name>" for each
// part of it: until the first file is hashed (manifest, folder lock, listings),
// the scan, and the three records written at its end.
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "config/config.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/app.h"
#include "frame/state.h"
#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/skin.h"

using namespace vdl;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Internet {
    HINTERNET h = nullptr;
    explicit Internet(HINTERNET v) : h(v) {}
    ~Internet() {
        if (h) WinHttpCloseHandle(h);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
};

// One session's connection, kept while the host and port stay the same.
struct BareConnection {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::unique_ptr<Internet> connection;
};

// A GET of `u` through `session`, its response received; null on failure.
std::unique_ptr<Internet> bareRequest(HINTERNET session, BareConnection& c, const std::string& u) {
    std::wstring url = toWide(u);
    wchar_t hostBuf[256], pathBuf[2048];
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = hostBuf;
    uc.dwHostNameLength = 256;
    uc.lpszUrlPath = pathBuf;
    uc.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return nullptr;
    if (!c.connection || c.host != hostBuf || c.port != uc.nPort) {
        c.host = hostBuf;
        c.port = uc.nPort;
        c.connection = std::make_unique<Internet>(WinHttpConnect(session, c.host.c_str(), c.port, 0));
    }
    auto request = std::make_unique<Internet>(WinHttpOpenRequest(c.connection->h, L"GET", pathBuf, nullptr,
                                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request->h || !WinHttpSendRequest(request->h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(request->h, nullptr))
        return nullptr;
    return request;
}

// Plain WinHTTP, one session and one connection for the host: the floor for any
// client on this machine's WinHTTP.
int bareRead(const ClientManifest& m, bool queryFirst) {
    Internet session(WinHttpOpen(L"VendralLauncher/bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return std::fprintf(stderr, "bench_install: WinHttpOpen failed\n"), 1;
    BareConnection c;
    auto buf = std::make_unique<char[]>(1 << 20);
    int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : m.Files) {
        std::unique_ptr<Internet> request = bareRequest(session.h, c, f.URL);
        if (!request) return std::fprintf(stderr, "bench_install: request failed (%lu)\n", GetLastError()), 1;
        for (;;) {
            DWORD want = 1 << 20, got = 0;
            if (queryFirst) {
                DWORD available = 0;
                if (!WinHttpQueryDataAvailable(request->h, &available)) return 1;
                if (available == 0) break;
                want = std::min<DWORD>(want, available);
            }
            if (!WinHttpReadData(request->h, buf.get(), want, &got))
                return std::fprintf(stderr, "bench_install: read failed (%lu)\n", GetLastError()), 1;
            if (got == 0) break;
            bytes += got;
        }
    }
    std::printf("%.3f %lld\n", secondsSince(start), static_cast<long long>(bytes));
    return 0;
}

// One writing loop's files: the next entry to take, shared by the loops.
struct WriteWork {
    const ClientManifest* m = nullptr;
    std::string root;
    std::atomic<size_t> next{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> failed{false};
};

void writingLoop(WriteWork& w) {
    Internet session(WinHttpOpen(L"VendralLauncher/bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return void(w.failed = true);
    BareConnection c;
    auto buf = std::make_unique<char[]>(1 << 20);
    for (size_t i; !w.failed && (i = w.next++) < w.m->Files.size();) {
        const ManifestFile& f = w.m->Files[i];
        std::unique_ptr<Internet> request = bareRequest(session.h, c, f.URL);
        if (!request) return void(w.failed = true);
        const std::string target = path::join({w.root, path::fromSlash(f.Path)});
        (void)makeDirs(path::dir(target));
        HANDLE file = CreateFileW(toWide(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) return void(w.failed = true);
        for (;;) {
            DWORD got = 0, wrote = 0;
            if (!WinHttpReadData(request->h, buf.get(), 1 << 20, &got)) {
                w.failed = true;
                break;
            }
            if (got == 0) break;
            if (!WriteFile(file, buf.get(), got, &wrote, nullptr) || wrote != got) {
                w.failed = true;
                break;
            }
            w.bytes += got;
        }
        CloseHandle(file);
    }
}

// The writing peer: `loops` writing loops at once over the manifest's files.
int bareWrite(const ClientManifest& m, const std::string& root, int loops) {
    (void)removeAll(root);
    WriteWork w;
    w.m = &m;
    w.root = root;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) threads.emplace_back([&w] { writingLoop(w); });
    for (auto& t : threads) t.join();
    const double seconds = secondsSince(start);
    (void)removeAll(root);
    if (w.failed) return std::fprintf(stderr, "bench_install: a writing loop failed\n"), 1;
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(w.bytes.load()));
    return 0;
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_PAINT: {
            static_cast<std::atomic<int>*>(reinterpret_cast<void*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
                ->fetch_add(1);
            paintMain(hwnd);
            return 0;
        }
        case kRepaintMessage: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

double threadCpuSeconds(HANDLE thread) {
    FILETIME c, e, k, u;
    GetThreadTimes(thread, &c, &e, &k, &u);
    auto v = [](FILETIME t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7; };
    return v(k) + v(u);
}

// The install while the UI thread paints what it reports, as in the launcher.
int installWithWindow(const std::string& root) {
    initSkin();
    initGDI();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = mainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VdlBenchMain";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"bench", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr,
                                nullptr, nullptr);
    std::atomic<int> paints{0};
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&paints));
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    mainHWND = hwnd;
    (void)removeAll(root);
    HANDLE ui = GetCurrentThread();
    const double cpuBefore = threadCpuSeconds(ui);
    const auto start = std::chrono::steady_clock::now();
    const DWORD uiThread = GetCurrentThreadId();
    Error err;
    std::thread job([&] {
        err = syncFullClient(root, "install");
        PostThreadMessageW(uiThread, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    job.join();
    const double seconds = secondsSince(start), cpu = threadCpuSeconds(ui) - cpuBefore;
    DestroyWindow(hwnd);
    cleanupGDI();
    if (err) return std::fprintf(stderr, "bench_install: %s\n", err.text().c_str()), 1;
    std::printf("%.3f %.3f %d\n", seconds, cpu, paints.load());
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) {
        std::fprintf(stderr, "usage: bench_install <manifest URL> <client root> "
                             "install|verify|read|readquery|write|httpread|cpu|limit\n");
        return 2;
    }
    const std::string url = toUtf8(argv[1]), root = toUtf8(argv[2]), mode = toUtf8(argv[3]);
    if (argc > 4) clientDownloadConnections = std::max(1, _wtoi(argv[4]));
    launcherDir = path::join({tempDir(), format("vdl-bench-launcher-%u", processId())});
    configPath = path::join({launcherDir, "launcher.config.json"});
    (void)makeDirs(launcherDir);
    {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.ClientManifestURL = url;
    }
    if (mode == "read" || mode == "readquery") {
        auto [m, merr] = fetchClientManifest(url);
        if (merr) return std::fprintf(stderr, "bench_install: %s\n", merr.text().c_str()), 1;
        return bareRead(m, mode == "readquery");
    }
    if (mode == "write") {
        auto [m, merr] = fetchClientManifest(url);
        if (merr) return std::fprintf(stderr, "bench_install: %s\n", merr.text().c_str()), 1;
        return bareWrite(m, root, argc > 4 ? std::max(1, _wtoi(argv[4])) : 1);
    }
    if (mode == "httpread") {
        // The same loop through our HTTP layer (httpGet, httpRead).
        auto [m, merr] = fetchClientManifest(url);
        if (merr) return std::fprintf(stderr, "bench_install: %s\n", merr.text().c_str()), 1;
        auto buf = std::make_unique<char[]>(1 << 20);
        int64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : m.Files) {
            HttpRequest req;
            req.url = f.URL;
            req.stallTimeout = std::chrono::seconds(60);  // as the client download sets one
            auto [resp, err] = httpGet(req);
            if (err) return std::fprintf(stderr, "bench_install: %s\n", err.text().c_str()), 1;
            for (;;) {
                auto [n, rerr] = httpRead(resp, buf.get(), 1 << 20);
                if (rerr) return std::fprintf(stderr, "bench_install: %s\n", rerr.text().c_str()), 1;
                if (n == 0) break;
                bytes += static_cast<int64_t>(n);
            }
        }
        std::printf("%.3f %lld\n", secondsSince(start), static_cast<long long>(bytes));
        return 0;
    }
    if (mode == "cpu") {
        int rc = installWithWindow(root);
        (void)removeAll(launcherDir);
        return rc;
    }
    if (mode == "limit") {
        // An install under MaxDownloadKiBps (argv[5]) for argv[6] seconds, then
        // cancelled: the seconds and the bytes received.
        (void)removeAll(root);
        const int kibps = argc > 5 ? _wtoi(argv[5]) : 256, forSeconds = argc > 6 ? _wtoi(argv[6]) : 10;
        {
            std::lock_guard lock(cfgLock);
            cfg.MaxDownloadKiBps = kibps;
        }
        const auto begin = std::chrono::steady_clock::now();
        Error err;
        std::thread run([&] { err = syncFullClient(root, "install"); });
        std::this_thread::sleep_for(std::chrono::seconds(forSeconds));
        haltClientSync(ClientHalt::Cancel);
        run.join();
        const double seconds = secondsSince(begin);
        (void)removeAll(root);
        (void)removeAll(launcherDir);
        if (err && !errorIs(err, errClientCancelled))
            return std::fprintf(stderr, "bench_install: %s\n", err.text().c_str()), 1;
        std::shared_lock lock(state.RWMutex);
        std::printf("%.3f %lld\n", seconds, static_cast<long long>(state.downloadNet));
        return 0;
    }
    if (mode == "install") (void)removeAll(root);
    static std::vector<std::pair<std::string, double>> phases;
    static std::mutex phaseLock;
    static std::chrono::steady_clock::time_point start;
    if (mode == "phases")
        clientSyncTestHook = [](std::string_view point) {
            std::lock_guard lock(phaseLock);
            if (point == "scanning" && !phases.empty()) return;  // only the first file
            phases.emplace_back(point == "scanning" ? "first file hashed from" : std::string(point), secondsSince(start));
        };
    start = std::chrono::steady_clock::now();
    Error err = syncFullClient(root, mode == "install" ? "install" : "repair");
    const double seconds = secondsSince(start);
    (void)removeAll(launcherDir);
    if (err) return std::fprintf(stderr, "bench_install: %s\n", err.text().c_str()), 1;
    int64_t total = 0;
    {
        std::shared_lock lock(state.RWMutex);
        total = state.downloadTotal;
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(total));
    for (const auto& [name, at] : phases) std::printf("phase %.1f %s\n", at * 1000, name.c_str());
    return 0;
}
