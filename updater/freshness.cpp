#include "updater/freshness.h"

#include "platform/json.h"
#include "platform/timefmt.h"

namespace vdl {

Result<ManifestFreshness> readManifestFreshness(std::string_view text, std::string_view what) {
    ManifestFreshness f;
    auto [doc, err] = parseJson(text);
    if (err || doc.kind != JsonValue::Kind::Object) return {f, {}};
    for (const auto& [key, v] : doc.members) {
        int field = matchField(key, {"issuedAt", "expiresAt"});
        if (field < 0) continue;
        std::string value;
        if (Error e = decodeString(v, value, key)) return {{}, prefixError(std::string(what) + " " + key + ": ", e)};
        // A later duplicate wins, as for every other key; null leaves the field unset.
        if (v.kind == JsonValue::Kind::Null) continue;
        auto [t, terr] = parseRFC3339(value);
        if (terr) return {{}, prefixError(std::string(what) + " " + key + ": ", terr)};
        (field == 0 ? f.issuedAt : f.expiresAt) = t;
    }
    return {f, {}};
}

Error checkManifestFreshness(const ManifestFreshness& f, int64_t now, std::optional<int64_t> newestAccepted,
                             std::string_view what) {
    const std::string signedWhat = "signed " + std::string(what);
    if (f.expiresAt && now > *f.expiresAt + kManifestClockSkewSeconds)
        return newError(signedWhat + " expired at " + formatRFC3339UTC(*f.expiresAt) +
                        " (this computer's clock reads " + formatRFC3339UTC(now) + ")");
    if (newestAccepted && !f.issuedAt)
        return newError(signedWhat + " refused as a replay: it carries no issuedAt, but one issued at " +
                        formatRFC3339UTC(*newestAccepted) + " was already accepted");
    if (newestAccepted && *f.issuedAt < *newestAccepted)
        return newError(signedWhat + " refused as a replay: it was issued at " + formatRFC3339UTC(*f.issuedAt) +
                        ", before the one issued at " + formatRFC3339UTC(*newestAccepted) +
                        " that was already accepted");
    return {};
}

}  // namespace vdl
