#pragma once
// Finding the client's Wow.exe: the configured path, the standard places, or the user's pick.
#include <string>

#include "platform/error.h"

namespace vdl {

// Absolute path of Wow.exe, or "Wow.exe is not configured" / "launch canceled".
// Cheap: at most seven existence checks, no reads (called on every repaint).
Result<std::string> getWowExecutable(bool prompt);
std::string defaultClientRoot();
std::string legacyDesktopClientRoot();

}  // namespace vdl
