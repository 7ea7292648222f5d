#pragma once
// The full-client manifest and the client-path policy.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "updater/manifest.h"

namespace vdl {

struct ClientManifest {
    std::string Type;
    std::string Version;
    std::vector<ManifestFile> Files;
    // Optional: a URL prefix shared by the file URLs ("baseUrl"), and other base
    // URLs that serve the same files ("mirrors"). Without both, files come only
    // from their own URLs.
    std::string BaseURL;
    std::vector<std::string> Mirrors;
    // Optional ("spread"): each file starts at a source of its own instead of the
    // manifest's host, so that players share the load among all the sources.
    bool Spread = false;
};

inline constexpr char kClientManifestType[] = "vendral-full-client";
// The whole manifest exchange (connect, headers, body) must finish within this.
inline constexpr std::chrono::milliseconds kClientManifestTimeout{30000};
// Bytes of the manifest body that are read at most; the rest is cut.
inline constexpr size_t kClientManifestMaxBytes = 16 * 1024 * 1024;
// The synchronisation's download folder inside the client root.
inline constexpr char kClientDownloadFolder[] = ".vdl-download";
inline constexpr char kWebAliasSegment[] = "/_vdlweb/";

// Fetches, parses and checks the manifest at `raw`; `timeout` is only shortened by tests.
Result<ClientManifest> fetchClientManifest(const std::string& raw,
                                           std::chrono::milliseconds timeout = kClientManifestTimeout);
// Parses normalised manifest bytes (field rules only, no content checks).
Result<ClientManifest> decodeClientManifest(std::string_view text);
Result<std::string> validateClientRelativePath(const std::string& p);
bool skipClientMetadataPath(const std::string& p);
// The web-safe relative path (forward slashes) and whether any segment changed.
std::pair<std::string, bool> webSafeClientRel(const std::string& rel);
std::string clientDownloadURL(const std::string& raw, const std::string& manifestPath);

}  // namespace vdl
