#pragma once
// Freshness of a signed manifest: its "issuedAt" and "expiresAt" (RFC 3339)
// and the rules they are held to. Pure, so the operator's tool shares it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vdl {

// How far this computer's clock may run ahead of the realm's before a manifest
// counts as expired. The replay rule compares two issue times and needs no clock.
inline constexpr int64_t kManifestClockSkewSeconds = 3600;

struct ManifestFreshness {
    std::optional<int64_t> issuedAt;  // seconds since 1970, UTC
    std::optional<int64_t> expiresAt;
};

// The two fields of a manifest's text. Text that is not a JSON object gives
// neither (the manifest's own parsing reports it); a field of another type or
// not in RFC 3339 form is an error. `what` names the document ("manifest").
Result<ManifestFreshness> readManifestFreshness(std::string_view text, std::string_view what);
// Refuses an expired manifest (`now` past expiresAt plus the tolerated skew)
// and one issued before `newestAccepted`, or without an issue time once one with
// an issue time was accepted.
Error checkManifestFreshness(const ManifestFreshness& f, int64_t now, std::optional<int64_t> newestAccepted,
                             std::string_view what);

}  // namespace vdl
