#include "client/running.h"

#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/app.h"
#include "frame/fatal.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "platform/win.h"

namespace vdl {

const Error errGameRunning =
    newError("World of Warcraft is running from this client folder. Close the game, then try again.");

namespace {

std::mutex gamesLock;
// Games that Play started and that have not ended yet; each is owned by its watcher.
std::vector<HANDLE> startedGames;

std::string imagePath(HANDLE process) {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return {};
    return toUtf8(std::wstring_view(buf.data(), size));
}

// The file ID half of an identity: Wine reports another volume serial number
// for the same folder under another drive letter.
std::string_view fileIdPart(std::string_view identity) { return identity.substr(identity.find('-') + 1); }

// Whether the program of `process` is the file `wow` (identity `wowId`).
bool runsProgram(HANDLE process, const std::string& wow, const std::string& wowId) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return false;
    const std::string image = imagePath(process);
    if (image.empty()) return false;
    auto [id, err] = fileIdentity(image);
    if (err) return false;
    if (id == wowId) return true;
    return equalFold(path::base(image), path::base(wow)) && fileIdPart(id) == fileIdPart(wowId);
}

}  // namespace

bool gameRunningFrom(const std::string& root) {
    const std::string wow = path::join({root, "Wow.exe"});
    auto [wowId, ierr] = fileIdentity(wow);
    if (ierr) return false;
    {
        std::lock_guard hold(gamesLock);
        for (HANDLE h : startedGames)
            if (runsProgram(h, wow, wowId)) return true;
    }
    HandleOwner snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        // Only a program of that name, or one listed by its short name, can be
        // the client's: the others are not opened at all.
        const std::string name = toUtf8(entry.szExeFile);
        if (!equalFold(name, "Wow.exe") && name.find('~') == std::string::npos) continue;
        HandleOwner process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (process && runsProgram(process.h, wow, wowId)) return true;
    }
    return false;
}

void watchStartedGame(HANDLE process) {
    if (!process) return;
    {
        std::lock_guard hold(gamesLock);
        startedGames.push_back(process);
    }
    std::thread([process] {
        runTask("game watch", [&] {
            WaitForSingleObject(process, INFINITE);
            {
                std::lock_guard hold(gamesLock);
                startedGames.erase(std::remove(startedGames.begin(), startedGames.end(), process), startedGames.end());
            }
            CloseHandle(process);
            if (HWND main = mainHWND.load()) PostMessageW(main, kGameEndedMessage, 0, 0);
        });
    }).detach();
}

}  // namespace vdl
