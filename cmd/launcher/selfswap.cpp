#include "cmd/launcher/selfswap.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/launcher/instance.h"
#include "cmd/launcher/placement.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "base/winerr.h"
#include "updater/selfupdate_rules.h"
#include "version.h"

namespace vdl {
namespace {

// The environment variable that carries the start event's handle to the new launcher.
constexpr wchar_t kLauncherUpVariable[] = L"VDL_LAUNCHER_UP";

// A rename that is on the disk when it returns.
Error moveDurably(const std::string& from, const std::string& to) {
    if (MoveFileExW(winPath(from).c_str(), winPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return winError("rename " + from + " to " + to, GetLastError());
}

// Renames the open file `h` (named `from`) to `to`, replacing it: the file the
// handle holds is the one that moves, whatever its name meanwhile. Written
// through to the disk, as moveDurably.
Error renameHeld(HANDLE h, const std::string& from, const std::string& to) {
    if (!h) return moveDurably(from, to);
    const std::wstring target = winPath(to);
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    memcpy(info->FileName, target.data(), info->FileNameLength);
    if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return winError("rename " + from + " to " + to, GetLastError());
    if (!FlushFileBuffers(h)) return winError("flush " + to, GetLastError());
    return {};
}

std::string failedText(const std::string& version, const std::string& why) {
    return tr("swap.failed", {version, why, kLauncherVersion});
}

// A swap whose undoing failed as well: what stands in the folder now, by the
// files' real names, instead of a promise that the old launcher is back.
Error notPutBack(const std::string& version, const std::string& why, const Error& cause,
                 const std::vector<std::string>& names) {
    std::string left;
    for (const std::string& n : names)
        if (fileExists(n)) left += (left.empty() ? "" : ", ") + n;
    std::string text = tr("swap.notPutBack", {version, why, cause.text(), left.empty() ? tr("swap.noFiles") : left});
    if (!fileExists(names[0]) && fileExists(names[1])) text += " " + tr("swap.rename", {names[1], names[0]});
    return wrapError(text, cause);
}

}  // namespace

Error swapLauncherExecutable(void* heldDownload, const std::string& downloaded, const std::string& version) {
    HandleOwner held(static_cast<HANDLE>(heldDownload));
    auto [exe, xerr] = executablePath();
    if (xerr) return wrapError(failedText(version, tr("swap.notInPlace", {xerr.text()})), xerr);
    const std::string backup = launcherBackupPath(exe);
    // Unnamed and handed to the new launcher alone: no other process can open it
    // and fake "the new launcher is up".
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HandleOwner up(CreateEventW(&inherit, TRUE, FALSE, nullptr));
    if (!up) {
        Error e = winError("create the start event", GetLastError());
        return wrapError(failedText(version, tr("swap.notStarted", {e.text()})), e);
    }
    // The new launcher opens where this one is now.
    if (HWND h = mainHWND.load()) saveWindowPosition(h);

    // The old executable is kept under the backup name until the new one has run.
    if (Error e = moveDurably(exe, backup)) return wrapError(failedText(version, tr("swap.notInPlace", {e.text()})), e);
    if (Error e = renameHeld(held.h, downloaded, exe)) {
        const std::string why = tr("swap.notInPlace", {e.text()});
        if (Error back = moveDurably(backup, exe)) return notPutBack(version, why, back, {exe, backup, downloaded});
        return wrapError(failedText(version, why), e);
    }

    // A program is started only once no handle may write it.
    held.reset();
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // Only the event is inherited, whatever else this process holds.
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrs(attrSize);
    HANDLE inherited[1] = {up.h};
    DWORD flags = CREATE_SUSPENDED;
    if (attrSize && InitializeProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data()), 1, 0,
                                                      &attrSize)) {
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
        if (UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr))
            flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // The new launcher finds the event's handle in its environment.
    SetEnvironmentVariableW(kLauncherUpVariable, std::to_wstring(reinterpret_cast<uintptr_t>(up.h)).c_str());
    PROCESS_INFORMATION pi{};
    std::string why;
    const BOOL started = CreateProcessW(winPath(exe).c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                       winPath(launcherDir).c_str(), &si.StartupInfo, &pi);
    const DWORD startError = GetLastError();
    SetEnvironmentVariableW(kLauncherUpVariable, nullptr);
    if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (started) {
        HandleOwner process(pi.hProcess), thread(pi.hThread);
        // Suspended until the folder's claim names it, so it never takes itself for a second start.
        beginHandover(pi.dwProcessId);
        ResumeThread(thread.h);
        HANDLE waits[2] = {up.h, process.h};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, kLauncherStartTimeoutMs);
        if (r == WAIT_OBJECT_0) {
            // The new launcher is up: this one closes the usual way, and ends
            // regardless if its window does not go within a few seconds.
            if (HWND h = mainHWND.load()) PostMessageW(h, WM_CLOSE, 0, 0);
            Sleep(10000);
            ExitProcess(0);
        }
        DWORD code = 0;
        if (r == WAIT_OBJECT_0 + 1 && GetExitCodeProcess(process.h, &code))
            why = tr("swap.endedAtOnce", {format("0x%08lX", code)});
        else
            why = tr("swap.noWindow", {std::to_string(kLauncherStartTimeoutMs / 1000)});
        TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, 5000);
        endHandover(mainHWND.load());
    } else {
        why = tr("swap.notStarted", {winError("start " + exe, startError).text()});
    }
    // The new executable goes back to its download name (removed by the caller).
    if (Error e = moveDurably(exe, downloaded)) return notPutBack(version, why, e, {exe, backup, downloaded});
    if (Error e = moveDurably(backup, exe)) return notPutBack(version, why, e, {exe, backup, downloaded});
    return newError(failedText(version, why));
}

void tidyLauncherFiles(const std::string& exe) {
    if (startedByHandover()) return;
    for (const std::string& leftover : {launcherBackupPath(exe), launcherDownloadPath(exe)})
        if (fileExists(leftover)) (void)removePath(leftover);
}

void announceLauncherUp() {
    const std::string value = getEnv("VDL_LAUNCHER_UP");
    // Nothing started later (the game) inherits the variable.
    SetEnvironmentVariableW(kLauncherUpVariable, nullptr);
    if (!startedByHandover() || value.empty()) return;
    char* end = nullptr;
    const unsigned long long h = std::strtoull(value.c_str(), &end, 10);
    if (h && end && *end == '\0') {
        HandleOwner up(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)));
        SetEvent(up.h);
    }
}

}  // namespace vdl
