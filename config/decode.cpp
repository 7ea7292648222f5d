// The settings file's bytes: decoding and encoding, with no file or Windows
// access, so hostile input can be exercised on any platform.
#include "config/config.h"

#include <iterator>

#include "base/json.h"
#include "base/text.h"

namespace vdl {
namespace {

// A JSON array of strings; null leaves the list as it is.
Error decodeStringList(const JsonValue& v, std::vector<std::string>& out, std::string_view field) {
    // Null is no error, so decodeConfig does not mark the field; a list read from an earlier
    // duplicate of the key stays.
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array)
        return newError("cannot use " + std::string(jsonKindName(v.kind)) + " as " + std::string(field));
    // Filled apart and moved out only when each element decoded: an error at the second of three
    // leaves `out` as it was, not half filled.
    std::vector<std::string> list(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i)
        if (Error e = decodeString(v.items[i], list[i], field)) return e;
    out = std::move(list);
    return {};
}

}  // namespace

// The mark is looked for only at the very start, so white space goes first, and again afterwards
// because some may follow the mark: a newline, the mark, a space and {} give {}. A blank file
// gives an empty string, by which loadConfig tells it from a damaged one.
std::string normalizeJSONBytes(std::string_view b) {
    std::string_view t = trimSpace(b);
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    return std::string(trimSpace(t));
}

// Errors of single fields are gathered while the members are read and settled afterwards; only
// errors of the whole document are returned. Ranges are not checked here: an AuthPort of -5 is
// passed on, and mergeConfig refuses it because it is not above 0.
Result<Config> decodeConfig(std::string_view bytes, std::vector<std::string>* unusable) {
    // Done before parsing, so a list used for an earlier file holds no old keys even when this one
    // fails.
    if (unusable) unusable->clear();
    // A string with bad bytes loses only those bytes (each read as U+FFFD), not the whole file.
    auto [doc, err] = parseJson(toValidUtf8(bytes));
    if (err) return {{}, err};
    Config c;
    // A file holding just null succeeds as an empty record. mergeConfig still copies the fields it
    // takes even when missing, so AutoCheckUpdates then becomes false.
    if (doc.kind == JsonValue::Kind::Null) return {c, {}};
    if (doc.kind != JsonValue::Kind::Object)
        return {{}, newError(std::string("cannot use ") + jsonKindName(doc.kind) + " as the settings object")};
    // A value of the wrong type costs only its own field, which keeps its default:
    // one typo must not take the signing keys, or anything else, with it.
    static constexpr std::string_view kKeys[] = {
        "ServerName",        "RealmAddress",     "AuthPort",          "WorldPort",
        "RegistrationUrl",   "WebsiteUrl",       "DiscordUrl",        "WowPath",
        "LaunchArguments",   "ClearCacheOnLaunch", "UpdateManifestUrl", "AutoCheckUpdates",
        "ClientManifestUrl", "ClientInstallPath", "ClientInstallPathChosen", "ManifestPublicKeys",
        "AfterLaunch",       "RealmFeedUrl",      "DownloadConnections", "MaxDownloadKiBps",
        "Language"};
    // One flag per position in kKeys. The same position links kKeys, the list given to matchField
    // and the cases of both switches, so a new key needs the same number in all four places.
    bool wrongType[std::size(kKeys)] = {};
    for (const auto& [key, v] : doc.members) {
        int f = matchField(key, {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6], kKeys[7],
                                 kKeys[8], kKeys[9], kKeys[10], kKeys[11], kKeys[12], kKeys[13], kKeys[14], kKeys[15], kKeys[16],
                                 kKeys[17], kKeys[18], kKeys[19], kKeys[20]});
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
            case 16: e = decodeString(v, c.AfterLaunch, key); break;
            case 17: e = decodeString(v, c.RealmFeedURL, key); break;
            case 18: e = decodeInt64(v, c.DownloadConnections, key); break;
            case 19: e = decodeInt64(v, c.MaxDownloadKiBps, key); break;
            case 20: e = decodeString(v, c.Language, key); break;
            default: break;  // unknown keys are ignored
        }
        // A later duplicate wins, also over an earlier one of the wrong type.
        if (f >= 0 && static_cast<size_t>(f) < std::size(kKeys)) wrongType[f] = static_cast<bool>(e);
    }
    // A field of the wrong type reads as missing; the merge keeps its default.
    const Config empty;
    // Runs after all members are read, because a later duplicate can still clear a flag. AuthPort
    // "x" and then 3724 ends as 3724; 3724 and then "x" is flagged and goes back to 0 here.
    for (size_t f = 0; f < std::size(kKeys); ++f) {
        if (!wrongType[f]) continue;
        // Reported as spelt in kKeys, not as in the file, because mergeConfig compares these names
        // exactly.
        if (unusable) unusable->emplace_back(kKeys[f]);
        // The reset matters for fields that mergeConfig judges by value and not by `unusable`,
        // such as ServerName and the ports: without it, the value of an earlier duplicate would be
        // merged. DownloadConnections goes back to 4, not 0, because that is its initial value in
        // Config.
        switch (f) {
            case 0: c.ServerName = empty.ServerName; break;
            case 1: c.RealmAddress = empty.RealmAddress; break;
            case 2: c.AuthPort = empty.AuthPort; break;
            case 3: c.WorldPort = empty.WorldPort; break;
            case 4: c.RegistrationURL = empty.RegistrationURL; break;
            case 5: c.WebsiteURL = empty.WebsiteURL; break;
            case 6: c.DiscordURL = empty.DiscordURL; break;
            case 7: c.WowPath = empty.WowPath; break;
            case 8: c.LaunchArguments = empty.LaunchArguments; break;
            case 9: c.ClearCacheOnLaunch = empty.ClearCacheOnLaunch; break;
            case 10: c.UpdateManifestURL = empty.UpdateManifestURL; break;
            case 11: c.AutoCheckUpdates = empty.AutoCheckUpdates; break;
            case 12: c.ClientManifestURL = empty.ClientManifestURL; break;
            case 13: c.ClientInstallPath = empty.ClientInstallPath; break;
            case 14: c.ClientInstallPathChosen = empty.ClientInstallPathChosen; break;
            case 15: c.ManifestPublicKeys = empty.ManifestPublicKeys; break;
            case 16: c.AfterLaunch = empty.AfterLaunch; break;
            case 17: c.RealmFeedURL = empty.RealmFeedURL; break;
            case 18: c.DownloadConnections = empty.DownloadConnections; break;
            case 19: c.MaxDownloadKiBps = empty.MaxDownloadKiBps; break;
            case 20: c.Language = empty.Language; break;
            default: break;
        }
    }
    return {c, {}};
}

AfterLaunchAction afterLaunchOf(std::string_view setting) {
    const std::string_view s = trimSpace(setting);
    if (equalFold(s, "close")) return AfterLaunchAction::Close;
    if (equalFold(s, "keep")) return AfterLaunchAction::Keep;
    return AfterLaunchAction::Minimize;
}

// Each text returned is read back by afterLaunchOf as the same action; a value outside the enum
// gives "minimize".
const char* afterLaunchName(AfterLaunchAction a) {
    switch (a) {
        case AfterLaunchAction::Close: return "close";
        case AfterLaunchAction::Keep: return "keep";
        default: return "minimize";
    }
}

bool languageIsAuto(std::string_view setting) {
    const std::string_view s = trimSpace(setting);
    return s.empty() || equalFold(s, "auto");
}

// Members are written in a fixed order, so equal records give equal bytes. The first fifteen are
// written even when empty or false, because mergeConfig takes some of them even when missing: an
// AutoCheckUpdates left out would be read back as false. Unknown keys of the old file are not in
// the record, so a save drops them.
std::string encodeConfig(const Config& c) {
    std::string out = "{\n";
    bool first = true;
    // `value` must already be JSON text. The comma goes in front of each member but the first, so
    // the optional ones at the end can be left out without a stray comma.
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
        // Each key stands on its own line, indented by eight spaces; the closing bracket goes back
        // to the four of the members.
        for (size_t i = 0; i < c.ManifestPublicKeys.size(); ++i)
            list += (i ? ",\n        " : "\n        ") + jsonQuote(c.ManifestPublicKeys[i]);
        member("ManifestPublicKeys", list + "\n    ]");
    }
    // Written in its normal form: " Close " is saved as "close", while an unknown word counts as
    // minimise and is not written back.
    if (afterLaunchOf(c.AfterLaunch) != AfterLaunchAction::Minimize)
        text("AfterLaunch", afterLaunchName(afterLaunchOf(c.AfterLaunch)));
    if (!c.RealmFeedURL.empty()) text("RealmFeedUrl", c.RealmFeedURL);
    // Leaving out 4 loses nothing, because decodeConfig starts from a Config that already holds
    // it; the same goes for 0 in the next line.
    if (c.DownloadConnections != kDefaultDownloadConnections) integer("DownloadConnections", c.DownloadConnections);
    if (c.MaxDownloadKiBps != 0) integer("MaxDownloadKiBps", c.MaxDownloadKiBps);
    if (!languageIsAuto(c.Language)) text("Language", std::string(trimSpace(c.Language)));
    // Only this last line ends in CR LF, the others in LF; a change here alters the bytes of every
    // saved file.
    out += "\n}\r\n";
    return out;
}

}  // namespace vdl
