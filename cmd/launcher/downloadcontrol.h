#pragma once
// The player's hold on an install or repair: Play pauses and resumes it, Esc
// or the window menu's "Cancel download" stops it after asking.
#include <windows.h>

namespace vdl {

// The window menu's command that cancels the download.
inline constexpr UINT kCancelDownloadCommand = 0x0130;  // beside ui/healthmenu.h's 0x0100 to 0x0120

// Adds "Cancel download" to the window menu.
void addCancelDownloadItem(HWND hwnd);
// Play while an install or repair runs pauses it; while one is paused, resumes
// it. False when neither applies (Play does what it does otherwise).
bool pauseOrResumeDownload();
// Asks first; then stops the install, repair or update under way (an update
// leaves the client as it was), or forgets the paused install or repair.
// Nothing happens when there is none.
void askCancelDownload(HWND owner);

}  // namespace vdl
