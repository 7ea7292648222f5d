#include "installer/manifest.h"

#include <algorithm>

#include "config/config.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"
#include "version.h"

namespace vdl {
namespace {

Error cannotUse(const JsonValue& v, std::string_view what) {
    return newError(std::string("cannot use ") + jsonKindName(v.kind) + " as " + std::string(what));
}

Error decodeFiles(const JsonValue& v, std::vector<ManifestFile>& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array) return cannotUse(v, "a list for \"" + std::string(field) + "\"");
    std::vector<ManifestFile> list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {
        ManifestFile f;
        if (Error e = decodeManifestFile(item, f)) return e;
        list.push_back(std::move(f));
    }
    out = std::move(list);
    return {};
}

// Reads at most `cap` body bytes; what lies beyond is left unread.
Result<std::string> readCapped(HttpResponse& resp, size_t cap) {
    std::string body;
    if (resp.contentLength > 0) body.reserve(static_cast<size_t>(std::min<int64_t>(resp.contentLength, cap)));
    std::string buf(65536, '\0');
    while (body.size() < cap) {
        auto [n, err] = httpRead(resp, buf.data(), std::min(buf.size(), cap - body.size()));
        if (err) return {{}, err};
        if (n == 0) break;
        body.append(buf.data(), n);
    }
    return {std::move(body), {}};
}

}  // namespace

Result<ClientManifest> decodeClientManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    ClientManifest m;
    if (doc.kind == JsonValue::Kind::Null) return {m, {}};
    if (doc.kind != JsonValue::Kind::Object) return {{}, cannotUse(doc, "the client manifest object")};
    for (const auto& [key, v] : doc.members) {
        Error e;
        switch (matchField(key, {"type", "version", "files"})) {
            case 0: e = decodeString(v, m.Type, key); break;
            case 1: e = decodeString(v, m.Version, key); break;
            case 2: e = decodeFiles(v, m.Files, key); break;
            default: break;  // other keys are ignored
        }
        if (e) return {{}, e};
    }
    return {std::move(m), {}};
}

Result<ClientManifest> fetchClientManifest(const std::string& raw, std::chrono::milliseconds timeout) {
    if (Error e = validateUpdateURL(raw)) return {{}, e};
    HttpRequest req;
    req.url = std::string(trimSpace(raw));
    req.headers = {{"User-Agent", kUserAgent}};
    req.timeout = timeout;
    auto [resp, err] = httpGet(req);
    if (err) return {{}, err};
    if (resp.status != 200) return {{}, newError("client manifest server returned " + resp.statusText)};
    auto [body, rerr] = readCapped(resp, kClientManifestMaxBytes);
    httpClose(resp);
    if (rerr) return {{}, rerr};
    std::string text = normalizeJSONBytes(body);
    if (text.empty()) return {{}, newError("client manifest server returned an empty response")};
    auto [m, perr] = decodeClientManifest(text);
    if (perr) return {{}, prefixError("client manifest JSON could not be parsed: ", perr)};
    if (m.Type != kClientManifestType) return {{}, newError("manifest is not a Vendral full-client manifest")};
    if (trimSpace(m.Version).empty() || m.Files.empty())
        return {{}, newError("client manifest is missing version or files")};
    return {std::move(m), {}};
}

}  // namespace vdl
