#pragma once
// The launcher's self-update swap and what a launcher does about it at start.
#include <string>

#include "base/error.h"

namespace vdl {

// Renames the running executable to its backup name, the verified download
// into its place, starts it (same command line and environment, in the
// launcher's folder) and waits up to 20 s for it to say that its main window is
// up; then closes this launcher, which ends with exit code 0. When the new one
// ends or stays silent, it is stopped, the old executable is put back, and the
// error tells the player so, naming the new version.
// `held` is the download's open handle (see swapLauncher), taken over and closed here.
Error swapLauncherExecutable(void* held, const std::string& downloaded, const std::string& version);

// At start, once the folder is claimed: a launcher started by a swap leaves the
// backup alone (the old one may still need to put it back); any other start
// removes the backup and a download that was left behind.
void tidyLauncherFiles(const std::string& exe);
// Once the main window is up: tells the launcher that started this one by a swap.
void announceLauncherUp();

}  // namespace vdl
