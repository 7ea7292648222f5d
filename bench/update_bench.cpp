// bench_update <update manifest URL> <client root> [play]
// Runs one staged update transaction (check every listed file, download what
// differs, back up, install) on the client in <client root>, whose Wow.exe must
// exist, and prints "<seconds> <final action text>". With "play", what Play does:
// the same transaction, then the realmlist and the start of Wow.exe, timed until
// Wow.exe has been started.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "client/launch.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/app.h"
#include "frame/state.h"
#include "updater/transaction.h"

using namespace vdl;

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) {
        std::fprintf(stderr, "usage: bench_update <update manifest URL> <client root> [play]\n");
        return 2;
    }
    const std::string url = toUtf8(argv[1]), root = toUtf8(argv[2]);
    const bool play = argc > 3 && std::wstring_view(argv[3]) == L"play";
    launcherDir = path::join({tempDir(), format("vdl-bench-launcher-%u", processId())});
    configPath = path::join({launcherDir, "launcher.config.json"});
    (void)makeDirs(launcherDir);
    // The updater's work folder goes there too, away from the prefix's own.
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(launcherDir).c_str());
    {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.UpdateManifestURL = url;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string wow = path::join({root, "Wow.exe"});
    Error err = checkAndApplyUpdates(wow, false);
    if (!err && play) launchGameWithWow(wow);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)removeAll(launcherDir);
    if (err) return std::fprintf(stderr, "bench_update: %s\n", err.text().c_str()), 1;
    std::string action;
    {
        std::shared_lock lock(state.RWMutex);
        action = state.actionText;
    }
    std::printf("%.3f %s\n", seconds, action.c_str());
    return 0;
}
