// Signing stamps, and re-stamping a written manifest byte for byte.
#include "tools/stamps.h"

#include <vector>

#include "installer/manifest.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "tools/manifest_json.h"

namespace vdl::tool {

std::string normalisedManifest(std::string_view text) {
    text = trimSpace(text);
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    return std::string(text);
}

bool isClientManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    std::string type;
    if (!err)
        for (const auto& [key, v] : doc.members)
            if (matchField(key, {"type"}) == 0 && v.kind == JsonValue::Kind::String) type = v.text;
    return type == kClientManifestType;
}

Stamps signingStamps(int expiresInDays, int64_t now, std::string_view manifestURL) {
    Stamps s;
    s.issuedAt = formatRFC3339UTC(now);
    // Launchers refuse a signed manifest that never expires.
    const int days = expiresInDays > 0 ? expiresInDays : kDefaultExpiryDays;
    s.expiresAt = formatRFC3339UTC(now + int64_t(days) * 86400);
    // Launchers refuse it at any other address: a test channel's manifest cannot stand in for live.
    s.manifestURL = std::string(trimSpace(manifestURL));
    return s;
}

std::string longExpiryWarning(int expiresInDays) {
    if (expiresInDays <= kLongExpiryDays) return "";
    return format("warning: --expires-in %d: a manifest taken from your server stays valid for players that long; "
                  "re-sign often with a shorter expiry instead",
                  expiresInDays);
}

namespace {

// One member of the top-level object: where its key begins and its value ends.
struct Member {
    std::string key;
    size_t keyStart = 0, valueEnd = 0;
};

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that begins at `i`.
size_t stringEnd(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// The end of the JSON value that begins at `i`.
size_t valueEnd(std::string_view t, size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return stringEnd(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i] == '"') {
                i = stringEnd(t, i) - 1;
            } else if (t[i] == '{' || t[i] == '[') {
                ++depth;
            } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return t.size();
    }
    while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

// The members of a document already known to be one valid JSON object.
std::vector<Member> topLevelMembers(std::string_view t) {
    std::vector<Member> out;
    size_t i = t.find('{');
    if (i == std::string_view::npos) return out;
    for (++i;;) {
        while (i < t.size() && (jsonSpace(t[i]) || t[i] == ',')) ++i;
        if (i >= t.size() || t[i] != '"') return out;
        Member m;
        m.keyStart = i;
        size_t keyEnd = stringEnd(t, i);
        auto [key, err] = parseJson(t.substr(i, keyEnd - i));
        m.key = key.text;
        i = keyEnd;
        while (i < t.size() && (jsonSpace(t[i]) || t[i] == ':')) ++i;
        m.valueEnd = i = valueEnd(t, i);
        out.push_back(std::move(m));
    }
}

}  // namespace

Result<std::string> restampManifest(std::string_view text, const Stamps& stamps) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    if (doc.kind != JsonValue::Kind::Object) return {{}, newError("not a JSON object")};
    std::string out(text);
    // The old stamps go, last first so the earlier offsets stay right.
    std::vector<Member> members = topLevelMembers(out);
    for (size_t k = members.size(); k-- > 0;) {
        const bool replaced = matchField(members[k].key, {"issuedAt", "expiresAt"}) >= 0 ||
                              (!stamps.manifestURL.empty() && matchField(members[k].key, {"manifestUrl"}) >= 0);
        if (!replaced) continue;
        if (k > 0) out.erase(members[k - 1].valueEnd, members[k].valueEnd - members[k - 1].valueEnd);
        else if (members.size() > 1) out.erase(members[0].keyStart, members[1].keyStart - members[0].keyStart);
        else out.erase(members[0].keyStart, members[0].valueEnd - members[0].keyStart);
    }
    // The launcher reads the last "version" that matches exactly, else without case.
    members = topLevelMembers(out);
    const Member* version = nullptr;
    for (const Member& m : members)
        if (m.key == "version") version = &m;
    if (!version)
        for (const Member& m : members)
            if (equalFold(m.key, "version")) version = &m;
    if (!version) return {{}, newError("it has no \"version\"")};
    out.insert(version->valueEnd, stampsJSON(stamps));
    return {std::move(out), {}};
}

}  // namespace vdl::tool
