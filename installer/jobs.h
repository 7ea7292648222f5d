#pragma once
// Install location and the install and repair jobs (requests run on the UI thread).
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vdl {

inline constexpr char kClientFolderName[] = "Vendral WOW Client";

// Shows the folder picker: (owner, title, initial folder) -> chosen folder, or empty when cancelled.
using FolderPicker = std::function<std::string(HWND, const std::string&, const std::string&)>;

std::string installRootFromSelectedFolder(const std::string& selected);
// The confirmed client root and true, or empty and false when the picker was cancelled.
// `pick` is the system folder browser; tests pass their own.
std::pair<std::string, bool> chooseClientInstallRoot(HWND owner, const FolderPicker& pick = {});
void runFullClientInstallAsync();
void runFullClientRepairAsync();

// The job bodies, run on their background task: `sync` (installFullClient or
// repairFullClient) and its outcome box; an unexpected failure is logged and
// reported instead of ending the launcher.
void runClientInstallJob(const std::function<Error()>& sync);
void runClientRepairJob(const std::function<Error()>& sync);

}  // namespace vdl
