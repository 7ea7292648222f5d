// Windows system messages do not exist in the native build; the pure modules
// never create errors from Windows codes, so this only satisfies the linker.
#include "base/winerr.h"

namespace vdl {
std::string systemMessage(uint32_t code) { return "system error " + std::to_string(code); }
}  // namespace vdl
