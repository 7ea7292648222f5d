/*
 * Locates the client's Wow.exe and the folder that counts as its root. getWowExecutable tries the
 * configured path, then the paths from wowCandidates in order, and opens the picker only if both
 * fail and prompting is on. A pick is written to the shared cfg under cfgLock, so later calls find
 * it at the first step. defaultClientRoot reads the same settings and supplies the first candidate
 * folder.
 */
#include "client/location.h"

#include <windows.h>

#include <mutex>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/app.h"
#include "platform/pickers.h"

namespace vdl {

const Error errWowNotConfigured = newError("Wow.exe is not configured");
const Error errLaunchCanceled = newError("launch canceled");

namespace {

// The configured Wow.exe path: trimmed, references expanded, made absolute
// (the expanded text when that fails). Empty when nothing is configured.
std::string configuredWowPath(const std::string& wowPath) {
    std::string trimmed(trimSpace(wowPath));
    if (trimmed.empty()) return "";
    std::string expanded = expandEnvRefs(trimmed);
    auto [abs, err] = absPath(expanded);
    return err ? expanded : abs;
}

bool isWowExeName(const std::string& p) { return equalFold(path::base(p), "Wow.exe"); }

}  // namespace

std::string pathKey(std::string_view p) {
    std::wstring w = toWide(path::clean(p));
    if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    return toUtf8(w);
}

std::string legacyDesktopClientRoot() {
    std::string home;
    if (lookupEnv("USERPROFILE", home) && !isBlank(home)) return path::join({home, "Desktop", "Wow Client"});
    return path::join({launcherDir, "Wow Client"});
}

// An existing configured Wow.exe outranks the install folder; a missing one counts only when no
// install folder is set. With D:\Old\Wow.exe gone and E:\New as install path the result is E:\New;
// with a blank install path it is D:\Old.
std::string defaultClientRoot() {
    Config c = cfgSnapshot();
    std::string p = configuredWowPath(c.WowPath);
    bool namedWow = !p.empty() && isWowExeName(p);
    if (namedWow && fileExists(p)) return path::dir(p);

    std::string install(trimSpace(c.ClientInstallPath));
    if (!install.empty()) {
        std::string expanded = expandEnvRefs(install);
        auto [abs, err] = absPath(expanded);
        return err ? path::clean(expanded) : abs;
    }
    if (namedWow) return path::dir(p);
    return defaultDesktopClientRoot();
}

std::vector<std::string> wowCandidates() {
    const std::string folders[] = {defaultClientRoot(), defaultDesktopClientRoot(), legacyDesktopClientRoot(),
                                   launcherDir, path::dir(launcherDir)};
    std::vector<std::string> out, keys;
    for (const auto& folder : folders) {
        std::string p = path::join({folder, "Wow.exe"});
        // Compared by key but returned as spelled first: C:\Games and c:\games share the key
        // c:\games\wow.exe, so only the earlier folder's path is kept.
        std::string key = pathKey(p);
        bool seen = false;
        for (const auto& k : keys) seen = seen || k == key;
        if (seen) continue;
        keys.push_back(key);
        out.push_back(p);
    }
    return out;
}

Result<std::string> getWowExecutable(bool prompt) {
    std::string configured;
    {
        // Held only for the copy, so the file checks and the picker below run without cfgLock.
        std::lock_guard lock(cfgLock);
        configured = std::string(trimSpace(cfg.WowPath));
    }
    // An existing configured file is taken whatever its name, while defaultClientRoot follows only
    // one named Wow.exe.
    if (!configured.empty()) {
        std::string p = expandEnvRefs(configured);
        if (fileExists(p)) return absPath(p);
    }
    for (const auto& p : wowCandidates())
        if (fileExists(p)) return absPath(p);

    if (!prompt) return {{}, errWowNotConfigured};
    std::string chosen = browseWow(mainHWND.load());
    if (chosen.empty()) return {{}, errLaunchCanceled};
    {
        // One hold covers all three fields, so code that takes cfgLock never sees the new program
        // with the old folder.
        std::lock_guard lock(cfgLock);
        cfg.WowPath = chosen;
        cfg.ClientInstallPath = path::dir(chosen);
        cfg.ClientInstallPathChosen = true;
    }
    (void)saveConfig();  // the pick still counts for this run
    return {chosen, {}};
}

}  // namespace vdl
