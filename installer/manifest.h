#pragma once
// The full-client manifest and the client-path policy.
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "updater/manifest.h"

namespace vdl {

struct ClientManifest {
    std::string Type;
    std::string Version;
    std::vector<ManifestFile> Files;
};

Result<ClientManifest> fetchClientManifest(const std::string& raw);
Result<std::string> validateClientRelativePath(const std::string& p);
bool skipClientMetadataPath(const std::string& p);
// The web-safe relative path (forward slashes) and whether any segment changed.
std::pair<std::string, bool> webSafeClientRel(const std::string& rel);
std::string clientDownloadURL(const std::string& raw, const std::string& manifestPath);

}  // namespace vdl
