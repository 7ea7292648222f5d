#pragma once
// The per-user work folder and the two crash logs written by the recovery boundaries.
#include <string>

namespace vdl {

// %LOCALAPPDATA%\Vendral\Updater (trimmed), or the temporary folder when unset. Not created here.
std::string updaterWorkBase();

// Appends an entry to launcher-crash.log; returns the log's path whether or not it was written.
std::string launcherCrashLog(const std::string& context, const std::string& recovered);
// Replaces updater-crash.log with one entry; returns the log's path.
std::string updaterCrashLog(const std::string& context, const std::string& recovered);

// Inside a catch block: the caught failure's text.
std::string currentFailureText();
// The calling thread's stack, one frame per line as module+offset.
std::string stackTrace();

}  // namespace vdl
