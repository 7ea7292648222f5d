#pragma once
// Fetching the update manifest; its records and rules are in updater/policy.h.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/policy.h"

namespace vdl {

// The whole manifest exchange (connect, headers, body) must finish within this.
inline constexpr std::chrono::milliseconds kManifestTimeout{20000};
// Bytes of the manifest body that are read at most; the rest is cut.
inline constexpr size_t kManifestMaxBytes = 2 * 1024 * 1024;

// Fetches, screens and parses the update manifest at `raw`. `timeout` is only
// shortened by tests.
Result<Manifest> fetchManifest(const std::string& raw, std::chrono::milliseconds timeout = kManifestTimeout);
// GETs the manifest at `raw` (validated first) within `timeout` and returns its
// normalised text, the body cut at `cap` bytes. `what` names the document in the
// errors "<what> server returned %s" and "<what> server returned an empty response".
// `signatureVerified`, when given, is set once a configured key verified the text;
// `builtInSigner` once that key is one built into the executable.
Result<std::string> fetchManifestText(const std::string& raw, std::chrono::milliseconds timeout, size_t cap,
                                      std::string_view what, bool* signatureVerified = nullptr,
                                      bool* builtInSigner = nullptr);

}  // namespace vdl
