#pragma once
// Full-client synchronisation: install or repair a whole client.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace vdl {

Error syncFullClient(const std::string& rootOverride, const std::string& operation);
Error installFullClient();
Error repairFullClient();
Result<uint64_t> freeDiskBytes(const std::string& path);

}  // namespace vdl
