// bench_install <manifest URL> <client root> install|verify|read
// Runs one full-client synchronisation (install into an emptied root, or a
// repair scan of an installed one) and prints "<seconds> <bytes in the manifest>".
// "read" is the peer: a bare read loop over the same URLs, nothing written or hashed.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config/config.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "platform/http.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/state.h"

using namespace vdl;

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) {
        std::fprintf(stderr, "usage: bench_install <manifest URL> <client root> install|verify\n");
        return 2;
    }
    const std::string url = toUtf8(argv[1]), root = toUtf8(argv[2]), mode = toUtf8(argv[3]);
    launcherDir = path::join({tempDir(), format("vdl-bench-launcher-%u", processId())});
    configPath = path::join({launcherDir, "launcher.config.json"});
    (void)makeDirs(launcherDir);
    {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.ClientManifestURL = url;
    }
    if (mode == "read") {
        auto [m, merr] = fetchClientManifest(url);
        if (merr) return std::fprintf(stderr, "bench_install: %s\n", merr.text().c_str()), 1;
        auto buf = std::make_unique<char[]>(1 << 20);
        int64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : m.Files) {
            HttpRequest req;
            req.url = f.URL;
            auto [resp, err] = httpGet(req);
            if (err) return std::fprintf(stderr, "bench_install: %s\n", err.text().c_str()), 1;
            for (;;) {
                auto [n, rerr] = httpRead(resp, buf.get(), 1 << 20);
                if (rerr) return std::fprintf(stderr, "bench_install: %s\n", rerr.text().c_str()), 1;
                if (n == 0) break;
                bytes += static_cast<int64_t>(n);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %lld\n", seconds, static_cast<long long>(bytes));
        return 0;
    }
    if (mode == "install") (void)removeAll(root);
    const auto start = std::chrono::steady_clock::now();
    Error err = syncFullClient(root, mode == "install" ? "install" : "repair");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)removeAll(launcherDir);
    if (err) {
        std::fprintf(stderr, "bench_install: %s\n", err.text().c_str());
        return 1;
    }
    int64_t total = 0;
    {
        std::shared_lock lock(state.RWMutex);
        total = state.downloadTotal;
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(total));
    return 0;
}
