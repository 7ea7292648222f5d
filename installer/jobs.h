#pragma once
// Install location and the install and repair jobs (requests run on the UI thread).
#include <windows.h>

#include <string>
#include <utility>

namespace vdl {

std::string installRootFromSelectedFolder(const std::string& selected);
// The confirmed client root and true, or empty and false when the picker was cancelled.
std::pair<std::string, bool> chooseClientInstallRoot(HWND owner);
void runFullClientInstallAsync();
void runFullClientRepairAsync();

}  // namespace vdl
