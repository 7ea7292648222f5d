// A launcher stand-in for the fault tests: runs one client operation through the
// real library functions, as the jobs do, in a process the test may terminate.
//
//   reliability_child install|repair|update <root> <manifest URL> <work base> <launcher folder> <result file> [<point>:<n>]
//   reliability_child hold <file>     keeps <file> open without sharing until ended
//   reliability_child hold-readable <file>   the same, sharing reading only
//
// The result file receives "ok" or "error: <text>" when the operation returns.
// With <point>:<n>, the operation stops for good the n-th time it reaches the
// named point (updateTestHook and clientSyncTestHook name them) and writes
// "<result file>.paused", so that the test can end it at exactly that moment.
// Two more kinds of points stop a download as its bytes reach the disk:
//   held <bytes> <name>[|<name>...]   every file whose path ends in a <name> holds
//                                     at least <bytes>
//   at once <k>                       <k> files being downloaded hold bytes at once
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "installer/download.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/app.h"
#include "updater/chunked.h"
#include "updater/files.h"
#include "updater/transaction.h"

using namespace vdl;

namespace {

std::string pausePoint, pausedMarker;
int pauseCount = 0;
std::mutex pauseLock;  // points are reached on several threads at once

void stopHere() {
    (void)writeFile(pausedMarker, "paused");
    Sleep(INFINITE);
}

void pauseAt(std::string_view point) {
    {
        std::lock_guard lock(pauseLock);
        if (point != pausePoint || --pauseCount != 0) return;
    }
    stopHere();
}

// "held": the least the named files must hold, and where each was seen; "at
// once": how many, and the files seen downloading.
int64_t heldBytes = 0;
std::map<std::string, std::string> heldFiles;  // name -> path, once seen
int atOnce = 0;
std::set<std::string> downloading;
bool downloadStopped = false;

int64_t lengthOf(const std::string& p) {
    auto [info, err] = statPath(p);
    return err || info.isDir ? -1 : static_cast<int64_t>(info.size);
}

// Called as bytes of `file` reach the disk.
void pauseOnBytes(std::string_view file) {
    {
        std::lock_guard lock(pauseLock);
        if (downloadStopped) return;
        bool reached = true;
        if (atOnce > 0) {
            downloading.insert(std::string(file));
            int holding = 0;
            for (const auto& p : downloading) holding += lengthOf(p) > 0;
            reached = holding >= atOnce;
        } else {
            for (auto& [name, seen] : heldFiles) {
                if (endsWith(file, name)) seen = std::string(file);
                reached = reached && !seen.empty() && lengthOf(seen) >= heldBytes;
            }
        }
        if (!reached) return;
        downloadStopped = true;
    }
    stopHere();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && (std::wstring(argv[1]) == L"hold" || std::wstring(argv[1]) == L"hold-readable")) {
        // "hold-readable" lets others read the file but never write, rename or delete it.
        const DWORD share = std::wstring(argv[1]) == L"hold" ? 0 : FILE_SHARE_READ;
        HANDLE h = INVALID_HANDLE_VALUE;
        // A moment's sharing conflict with the test's own look at the file is no reason to give up.
        for (int i = 0; i < 200 && h == INVALID_HANDLE_VALUE; ++i) {
            h = CreateFileW(winPath(toUtf8(argv[2])).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) Sleep(50);
        }
        if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        Sleep(INFINITE);
        return 0;
    }
    if (argc != 7 && argc != 8) return 2;
    const std::string op = toUtf8(argv[1]), root = toUtf8(argv[2]), manifest = toUtf8(argv[3]);
    const std::string work = toUtf8(argv[4]), result = toUtf8(argv[6]);
    // Wine replaces LOCALAPPDATA from the Unix side: set it from inside the process.
    SetEnvironmentVariableW(L"LOCALAPPDATA", argv[4]);
    (void)makeDirs(work);
    launcherDir = toUtf8(argv[5]);
    configPath = path::join({launcherDir, "launcher.config.json"});
    (void)makeDirs(launcherDir);
    {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.ClientManifestURL = manifest;
        cfg.UpdateManifestURL = manifest;
    }
    // "<threshold>:<smallest piece>": large files in ranges, scaled down to the test's files.
    if (std::string split = getEnv("VDL_TEST_SPLIT"); !split.empty()) {
        clientSplitThreshold = std::atoll(split.c_str());
        clientMinPiece = std::atoll(split.c_str() + split.find(':') + 1);
    }
    if (argc == 8 && (startsWith(toUtf8(argv[7]), "held ") || startsWith(toUtf8(argv[7]), "at once "))) {
        const std::string pause = toUtf8(argv[7]);
        pausedMarker = result + ".paused";
        if (startsWith(pause, "at once ")) {
            atOnce = std::atoi(pause.c_str() + 8);
        } else {
            const size_t names = pause.find(' ', 5);
            heldBytes = std::atoll(pause.c_str() + 5);
            for (size_t at = names + 1; at <= pause.size();) {
                const size_t end = std::min(pause.find('|', at), pause.size());
                heldFiles[pause.substr(at, end - at)] = "";
                at = end + 1;
            }
        }
        clientDownloadTestHook = pauseOnBytes;
        downloadTestHook = pauseOnBytes;
    } else if (argc == 8) {
        const std::string pause = toUtf8(argv[7]);
        pausePoint = pause.substr(0, pause.find(':'));
        pauseCount = std::atoi(pause.c_str() + pausePoint.size() + 1);
        pausedMarker = result + ".paused";
        updateTestHook = pauseAt;
        clientSyncTestHook = pauseAt;
        // "chunked": a file built from chunks, once it is made, after each range and once complete.
        chunkedTestHook = [](int64_t) { pauseAt("chunked"); };
    }
    Error err;
    if (op == "update")
        err = checkAndApplyUpdates(path::join({root, "Wow.exe"}), false);
    else if (op == "install" || op == "repair")
        err = syncFullClient(root, op);
    else
        return 2;
    (void)writeFile(result, err ? "error: " + err.text() : std::string("ok"));
    return err ? 1 : 0;
}
