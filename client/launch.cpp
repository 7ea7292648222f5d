#include "client/launch.h"

#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "client/cmdline.h"
#include "client/location.h"
#include "client/running.h"
#include "client/virtualstore.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/state.h"

namespace vdl {

const Error errNoRealmlistPath = newError("no realmlist.wtf location was found");

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// An ordered list of paths in which two spellings of one file count once.
struct PathList {
    std::vector<std::string> paths, keys;
    void add(const std::string& p) {
        std::string clean = path::clean(p);
        std::string key = pathKey(clean);
        for (const auto& k : keys)
            if (k == key) return;
        keys.push_back(key);
        paths.push_back(clean);
    }
};

}  // namespace

bool isLocaleFolderName(std::string_view n) {
    return n.size() == 4 && isLower(n[0]) && isLower(n[1]) && isUpper(n[2]) && isUpper(n[3]);
}

std::string realmlistContent(const std::string& address) { return "set realmlist " + address + "\r\n"; }

Result<std::vector<std::string>> realmlistFiles(const std::string& wow) {
    // Without a client path the folder would be the current one, wherever that is.
    if (isBlank(wow)) return {{}, errWowNotConfigured};
    const std::string root = path::dir(wow);
    const std::string data = path::join({root, "Data"});
    auto [entries, err] = readDir(data);
    if (err) return {{}, prefixError("client has no readable Data folder: ", err)};

    PathList list;
    for (const std::string& p : {path::join({root, "realmlist.wtf"}), path::join({data, "realmlist.wtf"})})
        if (fileExists(p)) list.add(p);
    for (const auto& e : entries) {
        if (!e.isDir) continue;
        std::string p = path::join({data, e.name, "realmlist.wtf"});
        // A locale folder gets the file even when the client never made one.
        if (isLocaleFolderName(e.name) || fileExists(p)) list.add(p);
    }
    if (list.paths.empty()) return {{}, errNoRealmlistPath};
    return {std::move(list.paths), {}};
}

Error setRealmlist(const std::string& wow, std::vector<std::string>* virtualStoreOnly) {
    auto [files, err] = realmlistFiles(wow);
    if (err) return err;
    std::string address;
    {
        std::lock_guard lock(cfgLock);
        address = cfg.RealmAddress;
    }
    const std::string content = realmlistContent(address);
    for (const auto& p : files) {
        const std::string twin = virtualStorePath(p);
        if (Error werr = writeFile(p, content)) {
            if (twin.empty() || errorCode(werr) != ERROR_ACCESS_DENIED) return werr;
            if (Error derr = makeDirs(path::dir(twin))) return prefixError("realmlist VirtualStore copy: ", derr);
            if (Error terr = writeFile(twin, content)) return prefixError("realmlist VirtualStore copy: ", terr);
            if (virtualStoreOnly) virtualStoreOnly->push_back(twin);
            continue;
        }
        // A stale copy (an earlier launcher's, or the player's own edit) is what the game would read.
        if (!twin.empty() && fileExists(twin))
            if (Error terr = writeFile(twin, content)) return prefixError("realmlist VirtualStore copy: ", terr);
    }
    return {};
}

Result<bool> clearCache(const std::string& wow) {
    if (isBlank(wow)) return {false, errWowNotConfigured};
    const std::string target = path::join({path::dir(wow), "Cache"});
    bool removed = false;
    Error first;
    // The game goes on using a virtualised Cache when only the real one goes.
    for (const std::string& p : {target, virtualStorePath(target)}) {
        if (p.empty()) continue;
        Error serr = statPath(p).err;
        if (serr && isNotExist(serr)) continue;
        if (Error err = removeAll(p)) {
            if (!first) first = err;
            continue;
        }
        removed = true;
    }
    if (first) return {false, first};
    return {removed, {}};
}

namespace {
// Bound on the first link opened: shell32 costs start-up time and memory.
SystemProc<decltype(ShellExecuteW)> procShellExecuteW{L"shell32.dll", "ShellExecuteW"};
}  // namespace

std::string linkScheme(std::string_view link) {
    link = trimSpace(link);
    size_t colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        char c = link[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return "";
        scheme += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return scheme;
}

bool isWebLink(std::string_view link) {
    link = trimSpace(link);
    std::string scheme = linkScheme(link);
    return (scheme == "http" || scheme == "https") && link.substr(scheme.size() + 1, 2) == "//";
}

void openURL(const std::string& s) {
    if (isBlank(s)) {
        msgBox(mainHWND.load(), tr("client.linkNotSet"), tr("main.title"), MB_ICONINFORMATION);
        return;
    }
    // The shell's "open" runs whatever a link names: a settings file handed to
    // players must not make a button start a program or open a file share.
    std::string link(trimSpace(s));
    if (!isWebLink(link)) {
        std::string scheme = linkScheme(link);
        std::string text = scheme.empty() || scheme == "http" || scheme == "https"
                               ? tr("client.linkNotWeb", {link})
                               : tr("client.linkScheme", {scheme, link});
        msgBox(mainHWND.load(), text, tr("main.title"), MB_ICONWARNING);
        return;
    }
    procShellExecuteW(nullptr, L"open", utf16ptr(link), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string findOnSearchPath(const std::string& name) {
    std::string list = getEnv("PATH");
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string folder(trimSpace(std::string_view(list).substr(start, end - start)));
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        // A relative entry would search wherever the launcher happens to run.
        if (folder.empty() || !path::isAbs(folder)) continue;
        std::string p = path::join({folder, name});
        if (fileExists(p)) return p;
    }
    return "";
}

Error startProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                   void** process) {
    // Windows reads each text only up to a NUL: the rest would silently vanish.
    bool hasNul = program.find('\0') != std::string::npos || workDir.find('\0') != std::string::npos;
    for (const auto& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
    if (hasNul) return newError("start " + quote(program) + ": the command line holds a NUL character");
    // The program is named exactly: no search of the launcher's or the current folder.
    std::wstring cmd = toWide(makeCommandLine(program, args));
    std::wstring app = toWide(program);
    std::wstring dir = toWide(workDir);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workDir.empty() ? nullptr : dir.c_str(), &si, &pi))
        return winError("start " + program, GetLastError());
    CloseHandle(pi.hThread);
    if (process)
        *process = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    return {};
}

std::string explorerProgram() {
    std::string found = findOnSearchPath("explorer.exe");
    if (!found.empty()) return found;
    // A PATH without the Windows folder (trimmed by a game tool or a script)
    // still has Explorer where Windows keeps it.
    wchar_t buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "explorer.exe";
    return path::join({toUtf8(std::wstring_view(buf, n)), "explorer.exe"});
}

void openClientFolder() {
    auto [wow, err] = getWowExecutable(true);
    if (err) return;
    if (Error serr = startProcess(explorerProgram(), {"/select," + wow}, ""))
        msgBox(mainHWND.load(), tr("client.folderNotOpened", {serr.text()}), tr("main.title"), MB_ICONERROR);
}

void launchGameWithWow(const std::string& wow) {
    if (isBlank(wow)) return;
    setState(tr("client.settingRealmlist"));
    std::vector<std::string> virtualStoreOnly;
    if (Error err = setRealmlist(wow, &virtualStoreOnly)) {
        if (!errorIs(err, errNoRealmlistPath)) {
            msgBox(mainHWND.load(), tr("client.realmlistFailed", {err.text()}), tr("main.title"), MB_ICONERROR);
            return;
        }
        setState(tr("action.noRealmlist"));
    }
    Config c = cfgSnapshot();
    if (c.ClearCacheOnLaunch) (void)clearCache(wow);
    setState(tr("client.launching"));

    std::vector<std::string> args = splitFields(c.LaunchArguments);
    void* game = nullptr;
    if (Error err = startProcess(wow, args, path::dir(wow), &game)) {
        msgBox(mainHWND.load(), tr("client.launchFailed", {err.text()}), tr("main.title"), MB_ICONERROR);
        return;
    }
    // Said after the launch, so that it stays on the action line.
    if (!virtualStoreOnly.empty())
        setState(tr("client.virtualStore", {virtualStoreOnly.front()}));
    switch (afterLaunchOf(c.AfterLaunch)) {
        case AfterLaunchAction::Keep: CloseHandle(game); break;
        case AfterLaunchAction::Close:
            CloseHandle(game);
            PostMessageW(mainHWND.load(), WM_CLOSE, 0, 0);
            break;
        case AfterLaunchAction::Minimize:
            ShowWindow(mainHWND.load(), SW_MINIMIZE);
            // The launcher comes back when the game ends (watched only now: a game
            // that ends at once must find the launcher already minimised).
            watchStartedGame(game);
            break;
    }
}

}  // namespace vdl
