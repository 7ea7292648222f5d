#pragma once
// The per-user work folder and the two crash logs written by the recovery boundaries.
#include <cstdint>
#include <string>

namespace vdl {

// %LOCALAPPDATA%\Vendral\Updater (trimmed), or the temporary folder when unset. Not created here.
std::string updaterWorkBase();

// Appends an entry to launcher-crash.log; returns the log's path whether or not it was written.
std::string launcherCrashLog(const std::string& context, const std::string& recovered);
// Replaces updater-crash.log with one entry; returns the log's path.
std::string updaterCrashLog(const std::string& context, const std::string& recovered);

// The same entries with a stack trace taken elsewhere (a crash's faulting thread).
std::string launcherCrashLog(const std::string& context, const std::string& recovered, const std::string& trace);

// Inside a catch block: the caught failure's text.
std::string currentFailureText();
// The calling thread's stack, one frame per line as module+offset.
std::string stackTrace();
// One line of a stack trace: "  #03 VendralLauncher.exe+0x1a2f0".
std::string traceLine(unsigned index, uintptr_t address);

}  // namespace vdl
