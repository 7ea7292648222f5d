#pragma once
// Freshness of a signed manifest: its "issuedAt" and "expiresAt" (RFC 3339)
// and the rules they are held to. Pure, so the operator's tool shares it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// How far this computer's clock may run ahead of the realm's before a manifest
// counts as expired. The replay rule compares two issue times and needs no clock.
inline constexpr int64_t kManifestClockSkewSeconds = 3600;

struct ManifestFreshness {
    std::optional<int64_t> issuedAt;  // seconds since 1970, UTC
    std::optional<int64_t> expiresAt;
    // "manifestUrl": the address the manifest was signed to be published at.
    std::optional<std::string> manifestURL;
};

// The fields of a manifest's text. Text that is not a JSON object gives none
// (the manifest's own parsing reports it); a field of another type, or a time
// not in RFC 3339 form, is an error. `what` names the document ("manifest").
Result<ManifestFreshness> readManifestFreshness(std::string_view text, std::string_view what);
// Refuses a manifest without an expiry time, an expired one (`now` past
// expiresAt plus the tolerated skew), one issued later than `now` plus that skew,
// and one issued before `newestAccepted`, or
// without an issue time once one with an issue time was accepted.
Error checkManifestFreshness(const ManifestFreshness& f, int64_t now, std::optional<int64_t> newestAccepted,
                             std::string_view what);
// The signature's URL: ".sig" appended to the path, the query kept, the fragment dropped.
std::string signatureURL(const std::string& manifestURL);
// Refuses a manifest whose "manifestUrl" names another address than `fetchedURL`
// (compared as manifestAddressKey); one without it passes.
Error checkManifestAddress(const ManifestFreshness& f, std::string_view fetchedURL, std::string_view what);
// What one manifest address is known by, however it is spelt: the URL without
// its scheme, user part and fragment, the host in lower case, the scheme's
// default port and an empty query left out, an empty path written "/":
// "HTTPS://WWW.Example.org:443/m.json?" gives "www.example.org/m.json". Text
// that is no URL is kept as it is, trimmed.
std::string manifestAddressKey(std::string_view url);

}  // namespace vdl
