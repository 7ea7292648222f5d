#include "config/config.h"

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/app.h"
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

std::string normalizeJSONBytes(std::string_view b) {
    std::string_view t = trimSpace(b);
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    return std::string(trimSpace(t));
}

Result<Config> decodeConfig(std::string_view bytes) {
    auto [doc, err] = parseJson(bytes);
    if (err) return {{}, err};
    Config c;
    if (doc.kind == JsonValue::Kind::Null) return {c, {}};
    if (doc.kind != JsonValue::Kind::Object)
        return {{}, newError(std::string("cannot use ") + jsonKindName(doc.kind) + " as the settings object")};
    for (const auto& [key, v] : doc.members) {
        int f = matchField(key, {"ServerName", "RealmAddress", "AuthPort", "WorldPort", "RegistrationUrl",
                                 "WebsiteUrl", "DiscordUrl", "WowPath", "LaunchArguments", "ClearCacheOnLaunch",
                                 "UpdateManifestUrl", "AutoCheckUpdates", "ClientManifestUrl", "ClientInstallPath",
                                 "ClientInstallPathChosen"});
        Error e;
        switch (f) {
            case 0: e = decodeString(v, c.ServerName, key); break;
            case 1: e = decodeString(v, c.RealmAddress, key); break;
            case 2: e = decodeInt64(v, c.AuthPort, key); break;
            case 3: e = decodeInt64(v, c.WorldPort, key); break;
            case 4: e = decodeString(v, c.RegistrationURL, key); break;
            case 5: e = decodeString(v, c.WebsiteURL, key); break;
            case 6: e = decodeString(v, c.DiscordURL, key); break;
            case 7: e = decodeString(v, c.WowPath, key); break;
            case 8: e = decodeString(v, c.LaunchArguments, key); break;
            case 9: e = decodeBool(v, c.ClearCacheOnLaunch, key); break;
            case 10: e = decodeString(v, c.UpdateManifestURL, key); break;
            case 11: e = decodeBool(v, c.AutoCheckUpdates, key); break;
            case 12: e = decodeString(v, c.ClientManifestURL, key); break;
            case 13: e = decodeString(v, c.ClientInstallPath, key); break;
            case 14: e = decodeBool(v, c.ClientInstallPathChosen, key); break;
            default: break;  // unknown keys are ignored
        }
        if (e) return {{}, e};
    }
    return {c, {}};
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

std::string encodeConfig(const Config& c) {
    std::string out = "{\n";
    bool first = true;
    auto member = [&](const char* key, const std::string& value) {
        if (!first) out += ",\n";
        first = false;
        out += "    ";
        out += jsonQuote(key);
        out += ": ";
        out += value;
    };
    auto text = [&](const char* key, const std::string& v) { member(key, jsonQuote(v)); };
    auto integer = [&](const char* key, int64_t v) { member(key, std::to_string(v)); };
    auto boolean = [&](const char* key, bool v) { member(key, v ? "true" : "false"); };
    text("ServerName", c.ServerName);
    text("RealmAddress", c.RealmAddress);
    integer("AuthPort", c.AuthPort);
    integer("WorldPort", c.WorldPort);
    text("RegistrationUrl", c.RegistrationURL);
    text("WebsiteUrl", c.WebsiteURL);
    text("DiscordUrl", c.DiscordURL);
    text("WowPath", c.WowPath);
    text("LaunchArguments", c.LaunchArguments);
    boolean("ClearCacheOnLaunch", c.ClearCacheOnLaunch);
    text("UpdateManifestUrl", c.UpdateManifestURL);
    boolean("AutoCheckUpdates", c.AutoCheckUpdates);
    text("ClientManifestUrl", c.ClientManifestURL);
    text("ClientInstallPath", c.ClientInstallPath);
    boolean("ClientInstallPathChosen", c.ClientInstallPathChosen);
    out += "\n}\r\n";
    return out;
}

Error saveConfig() { return writeFile(configPath, encodeConfig(cfgSnapshot())); }

}  // namespace vdl
