#pragma once
// Process-wide values of the launcher's frame, shared by every subsystem.
#include <windows.h>

#include <atomic>
#include <string>

namespace vdl {

// The main window; 0 until its creation. Written on the UI thread before any
// background task starts, read by tasks to post repaints and own message boxes.
extern std::atomic<HWND> mainHWND;
// The folder of the launcher's executable and its settings file; written once at start-up.
extern std::string launcherDir;
extern std::string configPath;

}  // namespace vdl
