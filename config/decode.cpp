// The settings file's bytes: decoding and encoding, with no file or Windows
// access, so hostile input can be exercised on any platform.
#include "config/config.h"

#include "platform/json.h"
#include "platform/text.h"

namespace vdl {
namespace {

// A JSON array of strings; null leaves the list as it is.
Error decodeStringList(const JsonValue& v, std::vector<std::string>& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array)
        return newError("cannot use " + std::string(jsonKindName(v.kind)) + " as " + std::string(field));
    std::vector<std::string> list(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i)
        if (Error e = decodeString(v.items[i], list[i], field)) return e;
    out = std::move(list);
    return {};
}

}  // namespace

std::string normalizeJSONBytes(std::string_view b) {
    std::string_view t = trimSpace(b);
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    return std::string(trimSpace(t));
}

Result<Config> decodeConfig(std::string_view bytes) {
    // A string with bad bytes loses only those bytes (each read as U+FFFD), not the whole file.
    auto [doc, err] = parseJson(toValidUtf8(bytes));
    if (err) return {{}, err};
    Config c;
    if (doc.kind == JsonValue::Kind::Null) return {c, {}};
    if (doc.kind != JsonValue::Kind::Object)
        return {{}, newError(std::string("cannot use ") + jsonKindName(doc.kind) + " as the settings object")};
    for (const auto& [key, v] : doc.members) {
        int f = matchField(key, {"ServerName", "RealmAddress", "AuthPort", "WorldPort", "RegistrationUrl",
                                 "WebsiteUrl", "DiscordUrl", "WowPath", "LaunchArguments", "ClearCacheOnLaunch",
                                 "UpdateManifestUrl", "AutoCheckUpdates", "ClientManifestUrl", "ClientInstallPath",
                                 "ClientInstallPathChosen", "ManifestPublicKeys"});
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
            case 15: e = decodeStringList(v, c.ManifestPublicKeys, key); break;
            default: break;  // unknown keys are ignored
        }
        if (e) return {{}, e};
    }
    return {c, {}};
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
    // Only when set, so a file without keys keeps its exact bytes.
    if (!c.ManifestPublicKeys.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < c.ManifestPublicKeys.size(); ++i)
            list += (i ? ",\n        " : "\n        ") + jsonQuote(c.ManifestPublicKeys[i]);
        member("ManifestPublicKeys", list + "\n    ]");
    }
    out += "\n}\r\n";
    return out;
}

}  // namespace vdl
