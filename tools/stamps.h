#pragma once
// What signing adds to a manifest: the time it was issued, the time it expires
// and where it is published, and re-stamping a written manifest without its
// files. No file system access.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl::tool {

// How long a signed manifest stays valid without --expires-in; launchers refuse
// a signed manifest without an expiry. Past kLongExpiryDays the tool warns.
inline constexpr int kDefaultExpiryDays = 30;
inline constexpr int kLongExpiryDays = 365;

// The fields written into a signed manifest (empty: left out).
struct Stamps {
    std::string issuedAt;
    std::string expiresAt;
    std::string manifestURL;  // "manifestUrl": where it is published (--manifest-url)
};

// A manifest's text as the launcher reads it: white space and a byte-order mark
// around it ignored.
std::string normalisedManifest(std::string_view text);
// Whether a manifest's text is a full-client manifest (its "type" says so).
bool isClientManifest(std::string_view text);
// The fields of a manifest signed at `now` (seconds since 1970): it expires
// `expiresInDays` later (0: kDefaultExpiryDays) and names `manifestURL` (may be empty).
Stamps signingStamps(int expiresInDays, int64_t now, std::string_view manifestURL = {});
// The warning for an expiry past kLongExpiryDays ("" for a shorter one).
std::string longExpiryWarning(int expiresInDays);
// The manifest text with its "issuedAt" and "expiresAt" (and, when `stamps` names
// one, "manifestUrl") replaced by `stamps`, right after "version", where the tool
// writes them; every other byte stays.
Result<std::string> restampManifest(std::string_view text, const Stamps& stamps);

}  // namespace vdl::tool
