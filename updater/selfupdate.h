#pragma once
// The launcher keeps itself current: after an update check, a newer launcher
// that the signed update manifest offers is downloaded beside the running one,
// verified, and swapped in once the player agrees.
#include <string>

#include "base/error.h"
#include "updater/policy.h"

namespace vdl {

// After a successful update check (and, for Play, after the game started):
// takes the manifest's "launcher" offer when the rules allow it
// (decideLauncherUpdate), downloads and verifies it, waits while the main
// window is minimised, then asks. Runs on the calling background task; at most
// one offer is under way at a time, and a version that failed to start is not
// offered again in this run.
void offerLauncherUpdate(const Manifest& m);

// Before Play starts the game: true unless the manifest, trusted as the offer
// would be, names a "minimumVersion" above the running launcher. Then it asks
// to update the launcher now (download, verify, swap and restart, no game), or,
// when no launcher that reaches it is offered, says which version the realm
// requires and where to get it; the game does not start.
bool launcherMeetsRequirement(const Manifest& m);

// Set by the launcher's shell: puts the executable `downloaded` in the running
// one's place, renaming it through `held` (a HANDLE with DELETE access, open since
// its digest was checked, that lets others only read it; the swap takes it over
// and closes it once renamed, or on failure), and starts it. Returns only when that failed, with the old executable back in
// place and an error whose text tells the player what happened.
extern Error (*swapLauncher)(void* held, const std::string& downloaded, const std::string& version);

// The work-folder file that remembers the versions the player was told about.
inline constexpr char kLauncherNoticeFile[] = "launcher-update.json";

}  // namespace vdl
