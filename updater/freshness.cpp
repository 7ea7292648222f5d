#include "updater/freshness.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "net/url.h"

namespace vdl {

Result<ManifestFreshness> readManifestFreshness(std::string_view text, std::string_view what) {
    ManifestFreshness f;
    auto [doc, err] = parseJson(text);
    if (err || doc.kind != JsonValue::Kind::Object) return {f, {}};
    for (const auto& [key, v] : doc.members) {
        int field = matchField(key, {"issuedAt", "expiresAt", "manifestUrl"});
        if (field < 0) continue;
        std::string value;
        if (Error e = decodeString(v, value, key)) return {{}, prefixError(std::string(what) + " " + key + ": ", e)};
        // A later duplicate wins, as for every other key; null leaves the field unset.
        if (v.kind == JsonValue::Kind::Null) continue;
        if (field == 2) {
            f.manifestURL = value;
            continue;
        }
        auto [t, terr] = parseRFC3339(value);
        if (terr) return {{}, prefixError(std::string(what) + " " + key + ": ", terr)};
        (field == 0 ? f.issuedAt : f.expiresAt) = t;
    }
    return {f, {}};
}

Error checkManifestFreshness(const ManifestFreshness& f, int64_t now, std::optional<int64_t> newestAccepted,
                             std::string_view what) {
    const std::string signedWhat = "signed " + std::string(what);
    // Without an expiry a signed manifest could be served for ever: an old one
    // to a first install, or the last one to freeze every launcher.
    if (!f.expiresAt)
        return newError(std::string(what) + " signature: the " + std::string(what) + " has no expiry time");
    if (now > *f.expiresAt + kManifestClockSkewSeconds)
        return newError(signedWhat + " expired at " + formatRFC3339UTC(*f.expiresAt) +
                        " (this computer's clock reads " + formatRFC3339UTC(now) + ")");
    // A time ahead of every clock (a signing host's wrong clock) would make
    // every later genuine manifest look like a replay.
    if (f.issuedAt && *f.issuedAt > now + kManifestClockSkewSeconds)
        return newError(signedWhat + " was issued at " + formatRFC3339UTC(*f.issuedAt) +
                        ", later than this computer's clock allows (it reads " + formatRFC3339UTC(now) + ")");
    if (newestAccepted && !f.issuedAt)
        return newError(signedWhat + " refused as a replay: it carries no issuedAt, but one issued at " +
                        formatRFC3339UTC(*newestAccepted) + " was already accepted");
    if (newestAccepted && *f.issuedAt < *newestAccepted)
        return newError(signedWhat + " refused as a replay: it was issued at " + formatRFC3339UTC(*f.issuedAt) +
                        ", before the one issued at " + formatRFC3339UTC(*newestAccepted) +
                        " that was already accepted");
    return {};
}

Error checkManifestAddress(const ManifestFreshness& f, std::string_view fetchedURL, std::string_view what) {
    if (!f.manifestURL) return {};
    const std::string theirs = manifestAddressKey(*f.manifestURL), ours = manifestAddressKey(fetchedURL);
    if (theirs == ours) return {};
    return newError(std::string(what) + " signature: the " + std::string(what) + " was signed for " + theirs +
                    ", not for " + ours);
}

std::string manifestAddressKey(std::string_view url) {
    std::string_view raw = trimSpace(url);
    auto [u, err] = parseUrl(raw);
    if (err || u.opaque || u.host.empty()) return std::string(raw);
    // The host as written (brackets of an IPv6 literal kept), its port looked at apart.
    std::string host = toLowerAscii(u.host);
    if (std::string port = u.port(); !port.empty() && endsWith(host, ":" + port)) {
        host.resize(host.size() - port.size() - 1);
        while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
        const bool defaultPort = (u.scheme == "http" && port == "80") || (u.scheme == "https" && port == "443");
        // A host that would not read back as itself without it (it holds a colon
        // of its own, or ends in what reads as a port) keeps even the default
        // port: the key names one address.
        auto [alone, aerr] = parseUrl(u.scheme + "://" + host + "/");
        if (!defaultPort || aerr || toLowerAscii(alone.host) != host || !alone.port().empty()) host += ":" + port;
    }
    std::string key = host + (u.path.empty() ? "/" : escapePath(u.path));
    if (!u.rawQuery.empty()) key += "?" + u.rawQuery;
    return key;
}

std::string signatureURL(const std::string& manifestURL) {
    std::string s(trimSpace(manifestURL));
    if (size_t hash = s.find('#'); hash != std::string::npos) s.resize(hash);
    std::string query;
    if (size_t q = s.find('?'); q != std::string::npos) {
        query = s.substr(q);
        s.resize(q);
    }
    // No path at all: the manifest is the root document.
    size_t authority = s.find("://");
    if (authority != std::string::npos && s.find('/', authority + 3) == std::string::npos) s += '/';
    return s + ".sig" + query;
}

}  // namespace vdl
