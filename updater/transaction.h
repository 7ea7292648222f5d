#pragma once
// The staged update transaction with backup and rollback.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "updater/manifest.h"

namespace vdl {

// Brings the client beside `wow` into line with the configured update manifest.
Error checkAndApplyUpdates(const std::string& wow, bool showNoUpdate);
// Every folder the update will write to must accept a test file.
Error probeClientWriteAccess(const std::string& root, const std::vector<ManifestFile>& needed,
                             const std::vector<std::string>& deletes);
// Bytes available to this user on the volume of `path`.
Result<uint64_t> freeDiskBytes(const std::string& path);
// Removes "run-<pid>-<ns>" folders under the updater work folder whose process has ended.
void removeStaleRunFolders();

// Test-only fault injection: when set, called at named points of the
// transaction ("start", "apply"). Always null in the product.
extern void (*updateTestHook)(std::string_view point);

}  // namespace vdl
