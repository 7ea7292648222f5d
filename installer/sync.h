#pragma once
// Full-client synchronisation: install or repair a whole client.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"

namespace vdl {

Error syncFullClient(const std::string& rootOverride, const std::string& operation);
Error installFullClient();
Error repairFullClient();
Result<uint64_t> freeDiskBytes(const std::string& path);

// Tests only: called right after the operation is claimed; it may throw to stand
// in for an unexpected failure. Empty in the launcher.
extern std::function<void()> clientSyncClaimedHook;

}  // namespace vdl
