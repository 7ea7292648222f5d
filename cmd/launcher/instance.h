#pragma once
// One launcher per folder: a second start of the same executable brings the
// running launcher's window forward and ends. Launchers in other folders (one
// per realm) are not affected.
#include <windows.h>

#include <string>

namespace vdl {

// Posted by a second start: restore the window and bring it (or its open
// settings window) to the front.
inline constexpr UINT kComeForwardMessage = WM_APP + 10;

// A short key for the launcher's folder: the same however the folder is reached
// (letter case, short names, mapped drives, links), from its file identity.
std::string launcherKey(const std::string& exePath);
// The key of the running executable (empty before launcherDir is known).
std::string currentLauncherKey();
// True when this is the only launcher running from `exePath`'s folder (and
// claims it). Otherwise asks the running one to come forward and returns false.
bool claimLauncherFolder(const std::string& exePath);
// Tells later starts which window to bring forward.
void publishMainWindow(HWND hwnd);

// Self-update: the folder's claim passes to the new launcher, process `pid`
// (started suspended), and later starts wait for its window meanwhile.
void beginHandover(DWORD pid);
// The new launcher failed: the claim and the window are this launcher's again.
void endHandover(HWND hwnd);
// True when this launcher was started by a self-update and took the folder over.
bool startedByHandover();

}  // namespace vdl
