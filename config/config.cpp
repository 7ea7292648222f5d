#include "config/config.h"

#include <windows.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "lang/lang.h"
#include "frame/app.h"
#include "version.h"

namespace vdl {

Config cfg;
std::mutex cfgLock;

Config cfgSnapshot() {
    std::lock_guard lock(cfgLock);
    return cfg;
}

std::string defaultDesktopClientRoot() {
    std::string home;
    if (lookupEnv("USERPROFILE", home) && !isBlank(home)) return path::join({home, "Desktop", "Vendral WOW Client"});
    return path::join({launcherDir, "Vendral WOW Client"});
}

Config defaultConfig() {
    const std::string realm = kDefaultRealmHost, web = kDefaultWebHost;
    Config c;
    c.ServerName = "Vendral";
    c.Language = "auto";
    c.RealmAddress = realm;
    c.AuthPort = 3724;
    c.WorldPort = 8085;
    c.RegistrationURL = "http://" + realm + ":8000/public/register";
    c.WebsiteURL = "http://" + web + "/wow/";
    c.DiscordURL = kDefaultDiscordURL;
    c.UpdateManifestURL = "http://" + web + "/wow/updates/manifest.json";
    c.AutoCheckUpdates = true;
    c.ClientManifestURL = "http://" + web + "/wow/launcher/client-manifest.json";
    c.ClientInstallPath = defaultDesktopClientRoot();
    return c;
}

namespace {
bool isLegacyDesktopRoot(const std::string& stored) {
    std::string p = path::clean(expandEnvRefs(std::string(trimSpace(stored))));
    return equalFold(path::base(p), "Wow Client") && equalFold(path::base(path::dir(p)), "Desktop");
}
}  // namespace

void mergeConfig(Config& base, const Config& c, const std::vector<std::string>& unusable) {
    auto usable = [&](std::string_view key) {
        return std::find(unusable.begin(), unusable.end(), key) == unusable.end();
    };
    auto takeText = [](std::string& dst, const std::string& src) {
        if (!src.empty()) dst = src;
    };
    takeText(base.ServerName, c.ServerName);
    takeText(base.RealmAddress, c.RealmAddress);
    takeText(base.RegistrationURL, c.RegistrationURL);
    takeText(base.WebsiteURL, c.WebsiteURL);
    takeText(base.DiscordURL, c.DiscordURL);
    takeText(base.UpdateManifestURL, c.UpdateManifestURL);
    takeText(base.ClientManifestURL, c.ClientManifestURL);
    if (c.AuthPort > 0) base.AuthPort = c.AuthPort;
    if (c.WorldPort > 0) base.WorldPort = c.WorldPort;
    // Taken even when missing, but a value of the wrong type keeps the default.
    if (usable("WowPath")) base.WowPath = c.WowPath;
    if (usable("LaunchArguments")) base.LaunchArguments = c.LaunchArguments;
    if (usable("ClearCacheOnLaunch")) base.ClearCacheOnLaunch = c.ClearCacheOnLaunch;
    if (usable("AutoCheckUpdates")) base.AutoCheckUpdates = c.AutoCheckUpdates;
    if (usable("ClientInstallPathChosen")) base.ClientInstallPathChosen = c.ClientInstallPathChosen;
    if (usable("ManifestPublicKeys")) base.ManifestPublicKeys = c.ManifestPublicKeys;
    if (usable("AfterLaunch")) base.AfterLaunch = c.AfterLaunch;
    if (usable("RealmFeedUrl")) base.RealmFeedURL = c.RealmFeedURL;
    if (usable("Language") && !isBlank(c.Language)) base.Language = std::string(trimSpace(c.Language));
    if (c.DownloadConnections >= 1 && c.DownloadConnections <= kMaxDownloadConnections)
        base.DownloadConnections = c.DownloadConnections;
    // Up to 4 TiB/s: anything more is no limit in practice, and the byte rate stays far from overflow.
    if (c.MaxDownloadKiBps >= 0 && c.MaxDownloadKiBps <= kMaxDownloadKiBps) base.MaxDownloadKiBps = c.MaxDownloadKiBps;
    if (!isBlank(c.ClientInstallPath)) {
        // The old default "Desktop\Wow Client" moves to the current default folder.
        base.ClientInstallPath = isLegacyDesktopRoot(c.ClientInstallPath) ? defaultDesktopClientRoot()
                                                                          : c.ClientInstallPath;
    }
    // A WowPath that names an existing file settles where the client is.
    std::string trimmed(trimSpace(base.WowPath));
    if (!trimmed.empty()) {
        std::string expanded = expandEnvRefs(trimmed);
        auto [abs, err] = absPath(expanded);
        if (err) abs = expanded;
        if (fileExists(abs)) {
            base.WowPath = abs;
            base.ClientInstallPath = path::dir(abs);
            base.ClientInstallPathChosen = true;
        }
    }
}

namespace {

// Saves run one at a time, each encoding the record as it is when its turn
// comes, so the last file written holds the newest settings.
std::mutex saveLock;
// Set when the file on disk held something that could not be decoded and no
// copy of it was kept yet: the next save first keeps one, so the player's file
// is never lost to the defaults. Guarded by saveLock.
bool keepFileAside = false;
// What the main window tells the player once a copy was kept: the copy's name,
// and whether none of the file could be read. Worded when taken, in the language
// chosen by then. Guarded by saveLock.
std::string settingsNotice;
bool settingsNoticeAll = false;
// The settings file a save had to move to, until the player has been told. Guarded by saveLock.
std::string movedNotice;

std::string asideStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Copies the file at configPath to "launcher.config.json.bad-<time>" (never over
// another kept copy) and returns the copy's path. A file that has gone meanwhile
// needs no copy (an empty path).
Result<std::string> keepAside() {
    std::string base = configPath + ".bad-" + asideStamp();
    std::string aside = base;
    for (int n = 2;; ++n) {
        if (CopyFileW(winPath(configPath).c_str(), winPath(aside).c_str(), TRUE)) return {aside, {}};
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return {"", {}};
        if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || n > 99)
            return {"", winError("cannot keep the unreadable settings file as " + aside, code)};
        aside = base + "-" + std::to_string(n);
    }
}

// True when a copy kept earlier holds exactly `bytes`: the file was kept, and
// the player told, on an earlier start.
bool keptBefore(std::string_view bytes) {
    const std::string prefix = path::base(configPath) + ".bad-";
    auto [entries, err] = readDir(path::dir(configPath));
    if (err) return false;
    for (const DirEntry& e : entries) {
        if (e.isDir || !startsWith(e.name, prefix)) continue;
        auto [kept, rerr] = readFile(path::join({path::dir(configPath), e.name}));
        if (!rerr && kept == bytes) return true;
    }
    return false;
}

// Writes a temporary file beside `p`, flushes it to the disk, then puts it in
// place in one step: a crash or power loss leaves the old file or the new one.
Error replaceFile(const std::string& p, std::string_view bytes) {
    std::string tmp = p + ".tmp-" + std::to_string(processId());
    auto fail = [&](Error e) {
        (void)removePath(tmp);
        return e;
    };
    {
        auto [f, err] = openFile(tmp, OpenMode::WriteTruncate);
        if (err) return err;
        if (Error e = f.writeAll(bytes.data(), bytes.size())) return fail(e);
        if (!FlushFileBuffers(static_cast<HANDLE>(f.handle))) return fail(winError("flush " + tmp, GetLastError()));
        if (Error e = f.close()) return fail(e);
    }
    // A virus scanner or an indexer may hold the fresh file for a moment.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(winPath(tmp).c_str(), winPath(p).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        DWORD code = GetLastError();
        if (attempt == 5 || (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED))
            return fail(winError("replace " + p, code));
        Sleep(50);
    }
}

}  // namespace

namespace {

constexpr char kFolderRecordName[] = "launcher-folder.txt";

// The settings file beside the executable, wherever configPath points now.
std::string ownConfigPath() {
    return launcherDir.empty() ? configPath : path::join({launcherDir, "launcher.config.json"});
}

// What the launcher's folder is known by however it is spelt: its file identity,
// or its cleaned name where the volume has none.
std::string folderIdentity(const std::string& folder) {
    if (auto [id, err] = fileIdentity(folder); !err) return "id:" + id;
    auto [abs, aerr] = absPath(folder);
    return "path:" + toLowerAscii(path::clean(aerr ? folder : abs));
}

// The record beside a fallback file: the identity and the name of the folder it belongs to.
std::string folderRecordPath(const std::string& fallback) {
    return path::join({path::dir(fallback), kFolderRecordName});
}

bool fallbackBelongsHere(const std::string& fallback, const std::string& folder) {
    auto [text, err] = readFile(folderRecordPath(fallback));
    return !err && text.substr(0, text.find('\n')) == folderIdentity(folder);
}

// Whether a save could write beside `own`: a new file can be created there, under
// this process's temporary name and under a fixed write-test name.
bool canWriteBeside(const std::string& own) {
    for (const std::string& probe : {own + ".tmp-" + std::to_string(processId()), own + ".write-test"}) {
        HANDLE h = CreateFileW(winPath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
    }
    return true;
}

}  // namespace

std::string settingsFallbackPath() {
    std::string base(trimSpace(getEnv("APPDATA")));
    if (base.empty()) return "";
    // One folder per launcher folder: launchers of two realms never share settings.
    const std::string id = folderIdentity(path::dir(ownConfigPath()));
    return path::join({base, "Vendral", sha256Hex(id.data(), id.size()).substr(0, 16), "launcher.config.json"});
}

std::string takeSettingsMovedNotice() {
    std::lock_guard order(saveLock);
    return std::exchange(movedNotice, std::string());
}

void loadConfig() {
    Config next = defaultConfig();
    // Settings that once had to leave an unwritable launcher folder are read from
    // where they went: only this folder's, and only while its own file still cannot be written.
    {
        const std::string own = ownConfigPath();
        std::string use = own;
        if (std::string fallback = settingsFallbackPath(); !fallback.empty() && fileExists(fallback) &&
                                                           fallbackBelongsHere(fallback, path::dir(own)) &&
                                                           !canWriteBeside(own))
            use = fallback;
        std::lock_guard order(saveLock);
        configPath = use;
    }
    auto [bytes, err] = readFile(configPath);
    bool undecodable = false, partly = false;
    if (!err) {
        std::string text = normalizeJSONBytes(bytes);
        std::vector<std::string> unusable;
        auto [file, derr] = decodeConfig(text, &unusable);
        if (!derr) {
            mergeConfig(next, file, unusable);
            partly = !unusable.empty();
        } else {
            undecodable = !text.empty();  // a blank file holds nothing to keep
        }
    }
    {
        std::lock_guard order(saveLock);
        keepFileAside = false;
        settingsNotice.clear();
        // Kept aside at once, so the player can be told where it went.
        if ((undecodable || partly) && !keptBefore(bytes)) {
            auto [aside, kerr] = keepAside();
            keepFileAside = static_cast<bool>(kerr);  // the next save tries again, and fails without it
            if (!kerr && !aside.empty())
                settingsNotice = path::base(aside);
            settingsNoticeAll = undecodable;
        }
    }
    std::lock_guard lock(cfgLock);
    cfg = std::move(next);
}

std::string takeSettingsNotice() {
    std::lock_guard order(saveLock);
    const std::string aside = std::exchange(settingsNotice, {});
    if (aside.empty()) return {};
    return tr(settingsNoticeAll ? "config.unreadable" : "config.partlyUnreadable", {aside});
}

Error saveConfig() {
    std::lock_guard order(saveLock);
    if (keepFileAside) {
        if (Error e = keepAside().err) return e;
        keepFileAside = false;
    }
    const std::string bytes = encodeConfig(cfgSnapshot());
    Error err = replaceFile(configPath, bytes);
    // A folder the player may not write (under Program Files, say): the
    // settings go to the roaming profile instead, and stay there.
    const uint32_t code = errorCode(err);
    if (code != ERROR_ACCESS_DENIED && code != ERROR_WRITE_PROTECT && code != ERROR_PRIVILEGE_NOT_HELD) return err;
    const std::string fallback = settingsFallbackPath();
    if (fallback.empty() || equalFold(path::clean(fallback), path::clean(configPath))) return err;
    const std::string folder = path::dir(configPath);
    if (makeDirs(path::dir(fallback)) ||
        replaceFile(folderRecordPath(fallback), folderIdentity(folder) + "\n" + folder + "\n") ||
        replaceFile(fallback, bytes))
        return err;
    configPath = fallback;
    movedNotice = fallback;
    return {};
}

}  // namespace vdl
