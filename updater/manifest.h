#pragma once
// The update manifest, the updater URL rule and the update-path policy.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vdl {

// One file entry; shared by the update and the full-client manifests.
struct ManifestFile {
    std::string Path;
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;
};

struct Manifest {
    std::string Version;
    bool ClearCache = false;
    std::vector<ManifestFile> Files;
    std::vector<std::string> Delete;
};

Result<Manifest> fetchManifest(const std::string& raw);
Error validateUpdateURL(const std::string& raw);
// The cleaned relative path (backslashes), or the policy's error.
Result<std::string> validateRelativeUpdatePath(const std::string& p);

}  // namespace vdl
