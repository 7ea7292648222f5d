#include "config/config.h"

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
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

void mergeConfig(Config& base, const Config& c) {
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
    base.WowPath = c.WowPath;
    base.LaunchArguments = c.LaunchArguments;
    base.ClearCacheOnLaunch = c.ClearCacheOnLaunch;
    base.AutoCheckUpdates = c.AutoCheckUpdates;
    base.ClientInstallPathChosen = c.ClientInstallPathChosen;
    base.ManifestPublicKeys = c.ManifestPublicKeys;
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

void loadConfig() {
    Config next = defaultConfig();
    auto [bytes, err] = readFile(configPath);
    if (!err) {
        auto [file, derr] = decodeConfig(normalizeJSONBytes(bytes));
        if (!derr) mergeConfig(next, file);
    }
    std::lock_guard lock(cfgLock);
    cfg = std::move(next);
}

Error saveConfig() { return writeFile(configPath, encodeConfig(cfgSnapshot())); }

}  // namespace vdl
