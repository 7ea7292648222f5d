#pragma once
// The exact bytes of both manifests, as the launcher reads them. No file system
// access, so the Windows and the native tool write the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/options.h"
#include "tools/rules.h"
#include "tools/stamps.h"

namespace vdl::tool {

// Both documents: two-space indent, LF line ends, a final newline.
// With mirrors (checked bases), the manifest also names its base URL and the
// mirrors, so the launcher can fetch every file from them too.
// With `spread`, launchers start each file at a source of their own choosing.
std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors = {},
                               const Stamps& stamps = {}, bool spread = false);
// The "launcher" object of an update manifest: a launcher executable to offer.
struct LauncherEntry {
    std::string version, url, sha256;
    int64_t size = 0;
    std::string minimumVersion;  // "minimumVersion" (empty: left out)
    int rollout = -1;            // "rollout" (-1: left out, every installation)
};
std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps = {},
                               const std::vector<std::string>& mirrors = {}, bool spread = false,
                               const LauncherEntry* launcher = nullptr, bool requireUpdate = false);
// The members that `stamps` names, each after ",\n  ", as both documents hold
// them right after "version".
std::string stampsJSON(const Stamps& stamps);
// The URL of the launcher file `fileName`: `launcherURL` when given, else the
// file's name beside `manifestURL`; an error says what is missing or wrong.
Result<std::string> launcherEntryURL(const std::string& launcherURL, const std::string& manifestURL,
                                     const std::string& fileName);
// The realm feed: its type, `stamps`, then the message, the maintenance window
// and the news, each only when given.
std::string realmFeedJSON(const std::optional<std::string>& message, const std::optional<FeedMaintenanceArg>& maintenance,
                          const std::vector<FeedNewsArg>& news, const Stamps& stamps);
// Why the launcher could not read a manifest of `bytes` bytes (it reads at most
// its own limit for the kind and fails on a cut document), or empty.
std::string manifestSizeProblem(size_t bytes, bool client);

}  // namespace vdl::tool
