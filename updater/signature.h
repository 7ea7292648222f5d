#pragma once
// Signed manifests. With at least one public key configured, a manifest is
// accepted only with a detached signature, "<manifest URL>.sig", that one of
// the keys verifies over the exact bytes served, and only while it is fresh.
// With no key, nothing here runs and no signature is requested.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/freshness.h"

namespace vdl {

// A base64 DER signature is under 100 bytes; white space around it is allowed.
inline constexpr size_t kSignatureMaxBytes = 1024;
// The file, in the work folder, that holds the newest issue time accepted per manifest address.
inline constexpr char kFreshnessFileName[] = "manifest-freshness.json";

// The keys that may sign: the built-in ones (VDL_MANIFEST_KEYS), then those
// of the settings (ManifestPublicKeys); blank entries and repeats left out.
std::vector<std::string> manifestKeys();
// How many of manifestKeys() are built into the executable: they come first.
size_t builtInManifestKeyCount();
// The same rule on given lists: `builtIn` separated by ';' (a CMake list), then `configured`.
std::vector<std::string> mergeManifestKeys(std::string_view builtIn, const std::vector<std::string>& configured);
// Checks `sigText` (base64 of a DER ECDSA P-256/SHA-256 signature, white space
// around it allowed) over `body` with each key until one verifies, and returns
// that key's index. `what` names the document in the errors ("manifest", "client manifest").
Result<size_t> verifyManifestSignature(std::string_view body, std::string_view sigText,
                                       const std::vector<std::string>& keys, std::string_view what);
// Fetches the signature of the manifest at `manifestURL` within `timeout`.
Result<std::string> fetchManifestSignature(const std::string& manifestURL, std::chrono::milliseconds timeout,
                                           std::string_view what);
// Holds the manifest text, verified with `keys[signer]`, to its freshness rules
// and to the address it names ("manifestUrl"), and records its issue time under
// that key. Only issue times recorded under
// keys still in `keys` count: once a leaked key is dropped, nothing it signed
// (say, an issue time far in the future) can hold back genuine manifests.
Error acceptManifestFreshness(const std::string& manifestURL, std::string_view text, std::string_view what,
                              const std::vector<std::string>& keys, size_t signer);

// The freshness file: by manifest address (manifestAddressKey, so a URL spelt
// another way finds the same record) and signing key (SHA-256 of its DER), the
// newest issue time accepted. Unreadable or damaged, it counts as empty.
std::string freshnessStatePath();
std::optional<int64_t> newestAcceptedIssue(const std::string& manifestURL, const std::vector<std::string>& keys);
// True once a manifest verified with a key was accepted from this address: from
// then on it is refused unsigned, whatever keys the settings name now.
bool addressWasSigned(const std::string& manifestURL);

// The file, beside the freshness file, that lists the manifest addresses whose
// last verified manifest said "requireUpdate": true.
inline constexpr char kRequiredUpdatesFileName[] = "manifest-require-update.json";
// Keeps what the verified manifest from `manifestURL` says; written only when it changes.
void recordUpdateRequired(const std::string& manifestURL, bool required);
// True when the last verified manifest from this address required the update.
bool updateRequiredAt(const std::string& manifestURL);

}  // namespace vdl
