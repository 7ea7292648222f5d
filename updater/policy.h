#pragma once
// The update manifest's records and JSON decoding, the updater URL rule and the
// update-path policy. Pure (no network, no Windows calls), so the realm
// operator's tool and native builds share it with the launcher.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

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

// Parses a normalised manifest text (one JSON object) with the manifest's type rules.
Result<Manifest> decodeManifest(std::string_view text);
// Decodes one file entry object (or null) of either manifest.
Error decodeManifestFile(const JsonValue& v, ManifestFile& out);
// Decodes a list of file entries (null leaves `out` empty); `field` names it in errors.
Error decodeManifestFileList(const JsonValue& v, std::vector<ManifestFile>& out, std::string_view field);
// Decodes a list of strings (null leaves `out` empty); `field` names it in errors.
Error decodeStringList(const JsonValue& v, std::vector<std::string>& out, std::string_view field);
// "cannot use <kind> as <what>": a manifest value of the wrong JSON type.
Error manifestTypeError(const JsonValue& v, std::string_view what);

Error validateUpdateURL(const std::string& raw);
// The cleaned relative path (backslashes), or the policy's error.
Result<std::string> validateRelativeUpdatePath(const std::string& p);

}  // namespace vdl
