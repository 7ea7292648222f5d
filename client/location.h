#pragma once
// Finding the client's Wow.exe: the configured path, the standard places, or the user's pick.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

// "Wow.exe is not configured": nothing found and prompting was off.
extern const Error errWowNotConfigured;
// "launch canceled": the user closed the picker; callers that prompt stay silent.
extern const Error errLaunchCanceled;

// Absolute path of Wow.exe, or "Wow.exe is not configured" / "launch canceled".
// Cheap: at most seven existence checks, no reads (called on every repaint).
Result<std::string> getWowExecutable(bool prompt);
std::string defaultClientRoot();
std::string legacyDesktopClientRoot();

// The standard places' Wow.exe paths in search order, cleaned, each folder once
// regardless of letter case.
std::vector<std::string> wowCandidates();
// The key under which two spellings of one Windows path compare equal:
// the cleaned path in lower case (Unicode letters included).
std::string pathKey(std::string_view p);

}  // namespace vdl
