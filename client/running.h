#pragma once
// Whether the game runs from a client folder, and the game that Play started.
#include <windows.h>

#include <string>

#include "base/error.h"

namespace vdl {

// Posted to the main window when the game that Play started has ended.
inline constexpr UINT kGameEndedMessage = WM_APP + 13;

// "World of Warcraft is running from this client folder. Close the game, then
// try again."; recognised with errorIs, also when wrapped.
extern const Error errGameRunning;

// True while a process runs whose program is the Wow.exe of the client root
// `root`, however either path is spelled (compared by file identity): the game
// that Play started, or one started in any other way.
bool gameRunningFrom(const std::string& root);
// Takes `process`, the game that Play just started: it counts as running until
// it ends, and its end posts kGameEndedMessage to the main window.
void watchStartedGame(HANDLE process);

}  // namespace vdl
