#pragma once
// The update manifest's records and JSON decoding, the updater URL rule and the
// update-path policy. Pure (no network, no Windows calls), so the realm
// operator's tool and native builds share it with the launcher.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vdl {

// Where a file's chunk index is served ("chunks": {"url", "size", "sha256"}), so
// that a launcher holding another version of the file fetches only what differs.
// Beside it, optionally, its block file ("blocks": {"url", "size"}), read by
// range for the finer blocks under the chunks that differ.
struct ManifestChunks {
    std::string URL;  // empty: the file has no index (or an unusable one, ignored)
    int64_t Size = 0;
    std::string SHA256;
    std::string BlocksURL;  // empty: none (or an unusable one, ignored)
    int64_t BlocksSize = 0;
};

// One file entry; shared by the update and the full-client manifests.
struct ManifestFile {
    std::string Path;
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;
    bool SizeGiven = false;  // "size" was present and not null: 0 is then an empty file
    ManifestChunks Chunks;
};

// The optional "launcher" object: a newer launcher executable for the launcher
// to replace itself with. Honoured only in a manifest whose signature verified.
struct LauncherRelease {
    std::string Version;
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;
    // "minimumVersion": a launcher below it updates itself before Play starts the
    // game ("" when absent).
    std::string MinimumVersion;
    // "rollout": the percentage of installations that take the offer (0 to 100;
    // absent, all of them).
    int64_t Rollout = 100;
};

struct Manifest {
    std::string Version;
    bool ClearCache = false;
    std::vector<ManifestFile> Files;
    std::vector<std::string> Delete;
    // Optional, as in the full-client manifest: the URL prefix of the file URLs
    // ("baseUrl") and other base URLs serving the same files ("mirrors").
    std::string BaseURL;
    std::vector<std::string> Mirrors;
    // Optional ("spread"): each file starts at a source of its own (spreadSource).
    bool Spread = false;
    // "launcher", when present. An entry of the wrong form does not fail the
    // client's update: it is kept out, and LauncherProblem says why.
    std::optional<LauncherRelease> Launcher;
    std::string LauncherProblem;
    // "requireUpdate": no one plays on a client this manifest could not bring up
    // to date. Counts only in a manifest whose signature verified.
    bool RequireUpdate = false;
    // Set by the fetch, never read from the document: one of the configured keys
    // verified the manifest's signature.
    bool SignatureVerified = false;
    // Set by the fetch as well: the verifying key is built into the executable,
    // and the signed "manifestUrl" names the address the manifest came from. Only
    // then may its "launcher" offer replace the executable.
    bool SignedByBuiltInKey = false;
    bool SignedForThisAddress = false;
};

// Mirrors a manifest may list; a longer list is refused.
inline constexpr size_t kMaxMirrors = 16;

// Parses a normalised manifest text (one JSON object) with the manifest's type rules.
Result<Manifest> decodeManifest(std::string_view text);
// Decodes one file entry object (or null) of either manifest.
Error decodeManifestFile(const JsonValue& v, ManifestFile& out);
// Reads a "chunks" value: an object with a URL, a size of at most
// kChunkIndexMaxBytes and a SHA-256. Anything else leaves `out` empty: the
// index is an optimisation, so a wrong one costs a whole download, never the update.
void decodeManifestChunks(const JsonValue& v, ManifestChunks& out);
// Decodes a list of file entries (null leaves `out` empty); `field` names it in errors.
Error decodeManifestFileList(const JsonValue& v, std::vector<ManifestFile>& out, std::string_view field);
// Decodes a list of strings (null leaves `out` empty); `field` names it in errors.
Error decodeStringList(const JsonValue& v, std::vector<std::string>& out, std::string_view field);
// "cannot use <kind> as <what>": a manifest value of the wrong JSON type.
Error manifestTypeError(const JsonValue& v, std::string_view what);

Error validateUpdateURL(const std::string& raw);
// A manifest's mirrors, each passing the file URL rule, without surrounding white
// space, repeats or the base itself; none without a base URL. `what` names the
// manifest in errors ("client", "update").
Result<std::vector<std::string>> checkMirrorList(const std::string& baseURL, const std::vector<std::string>& mirrors,
                                                 std::string_view what);
// The URL of a file on a mirror: `fileURL` with its prefix `baseURL` replaced by
// `mirror` (a slash between them kept as the base has it), or empty when the file
// does not lie below the base.
std::string mirrorFileURL(const std::string& fileURL, const std::string& baseURL, const std::string& mirror);

// The sources of an operation's files (0: the entries' own URLs, then each
// mirror), the ones that failed at the back.
struct SourceOrder {
    std::vector<size_t> order;
    std::vector<bool> failed;
    explicit SourceOrder(size_t sources) : failed(sources, false) {
        for (size_t s = 0; s < sources; ++s) order.push_back(s);
    }
    // The first source, in the current order, that has a URL and was not tried
    // yet; `start`, when given, comes first as long as it has not failed.
    bool pick(const std::vector<std::string>& urls, const std::vector<bool>& tried, size_t& source,
              std::optional<size_t> start = std::nullopt) const {
        if (start && *start < urls.size() && !tried[*start] && !urls[*start].empty() && !failed[*start]) {
            source = *start;
            return true;
        }
        for (size_t s : order)
            if (s < urls.size() && !tried[s] && !urls[s].empty()) {
                source = s;
                return true;
            }
        return false;
    }
    void demote(size_t source) {
        order.erase(std::remove(order.begin(), order.end(), source), order.end());
        order.push_back(source);
        if (source < failed.size()) failed[source] = true;
    }
};

// The source a file of a spread manifest starts at: one of those with a URL for
// it (`urls`, by source), chosen by a stable hash of its path (letter case
// ignored) and `installValue`, a random value of the player's installation. Each
// file keeps its source from run to run, while the players' installations spread
// evenly over all the sources.
size_t spreadSource(std::string_view path, uint64_t installValue, const std::vector<std::string>& urls);

// True for an extension (".exe", any letter case) that an update may never write.
bool isBlockedUpdateExtension(std::string_view ext);

// The cleaned relative path (backslashes), or the policy's error.
Result<std::string> validateRelativeUpdatePath(const std::string& p);

}  // namespace vdl
