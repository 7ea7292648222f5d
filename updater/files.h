#pragma once
// Whole-file helpers of the updater: download with size check, SHA-256, copy.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace vdl {

Error downloadFile(const std::string& raw, const std::string& dest, int64_t expectedSize);
// 64 lower-case hexadecimal digits.
Result<std::string> hashFile(const std::string& p);
Error copyFile(const std::string& src, const std::string& dst);

}  // namespace vdl
