#pragma once
// What the diff command compares: two versions' files, from folders or manifests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/rules.h"

namespace vdl::tool {

// One difference between two versions, by path (letter case ignored).
struct Difference {
    enum class Kind { Changed, Added, Deleted } kind;
    std::string path;  // as the newer version spells it (the older, when deleted)
    int64_t oldSize = 0, newSize = 0;
};
// Every file added, deleted or with other contents, sorted by path.
std::vector<Difference> diffVersions(const std::vector<ScannedFile>& older, const std::vector<ScannedFile>& newer);
// The entries of a manifest's text (either kind) as scanned files; metadata
// entries are left out.
Result<std::vector<ScannedFile>> manifestFiles(std::string_view text);

}  // namespace vdl::tool
