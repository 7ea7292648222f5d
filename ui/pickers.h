#pragma once
// The Wow.exe file picker and the folder browser (UI thread only).
#include <windows.h>

#include <string>

namespace vdl {

// Full path of the chosen file, or empty when cancelled.
std::string browseWow(HWND owner);
// The chosen folder cleaned (a drive root keeps its separator), or empty when cancelled.
std::string browseFolder(HWND owner, const std::string& title, const std::string& initialDir);

}  // namespace vdl
