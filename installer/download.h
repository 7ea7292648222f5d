#pragma once
// Resumable downloads into partial files, progress publication, byte formatting.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"

namespace vdl {

Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress);
void setClientProgress(const std::string& file, int64_t done, int64_t total, int64_t count, int64_t files,
                       int64_t netDelta);
std::string formatBytes(int64_t n);

}  // namespace vdl
