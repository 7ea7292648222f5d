#pragma once
// The staged update transaction with backup and rollback.
#include <string>
#include <vector>

#include "platform/error.h"
#include "updater/manifest.h"

namespace vdl {

Error checkAndApplyUpdates(const std::string& wow, bool showNoUpdate);
Error probeClientWriteAccess(const std::string& root, const std::vector<ManifestFile>& needed,
                             const std::vector<std::string>& deletes);

}  // namespace vdl
