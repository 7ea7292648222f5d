#pragma once
#include <cstdint>
#include <string>

namespace vdl {
// The Windows system message for an error code, without the trailing line end.
std::string systemMessage(uint32_t code);
}  // namespace vdl
