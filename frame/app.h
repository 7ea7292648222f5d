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

// Called at each step of start-up, from any thread, when set: only the launcher's
// test-hooks build sets it, to time start-up step by step.
extern void (*startupStepHook)(const char* step);
inline void startupStep(const char* step) {
    if (startupStepHook) startupStepHook(step);
}

}  // namespace vdl
