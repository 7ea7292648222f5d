#pragma once
// The random value of this installation that spread manifests choose each
// file's first source with (spreadSource in updater/policy.h).
#include <cstdint>

namespace vdl {

// The file in the work folder that keeps the value from run to run.
inline constexpr char kSpreadValueFileName[] = "spread-value";

// The installation's value: read from the work folder, or drawn from the
// system's random source and kept there. When it cannot be kept, a value drawn
// for this call serves.
uint64_t installSpreadValue();

}  // namespace vdl
