#pragma once
// The staged update transaction with backup and rollback.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/manifest.h"

namespace vdl {

// How a transaction that failed left the client.
struct UpdateOutcome {
    // Refused before it began: another update or client operation holds the client.
    bool notStarted = false;
    // The client may differ from what the last verification left: an update (this
    // one, or one interrupted earlier) could not be undone.
    bool clientUncertain = false;
};

// Brings the client beside `wow` into line with the configured update manifest.
// `fetched`, when given, receives the manifest once it is fetched and verified;
// `outcome`, when given, says how a failure left the client. While the game runs
// from the client's folder, nothing is downloaded or applied (errGameRunning).
Error checkAndApplyUpdates(const std::string& wow, bool showNoUpdate, Manifest* fetched = nullptr,
                           UpdateOutcome* outcome = nullptr);
// Every folder the update will write to must accept a test file.
Error probeClientWriteAccess(const std::string& root, const std::vector<ManifestFile>& needed,
                             const std::vector<std::string>& deletes);
// Bytes available to this user on the volume of `path`.
Result<uint64_t> freeDiskBytes(const std::string& path);
// Called first by every client operation: undoes each update whose journal was
// left in its run folder (the launcher was killed or crashed while applying it),
// and removes run folders without a journal whose process has ended. A run folder
// whose update could not be undone is kept, and the error names it.
Error recoverInterruptedUpdates();

// How long a file that other servers also serve may receive nothing before it
// moves on; only tests change it.
extern std::chrono::milliseconds updateMirrorStallTimeout;

// Test-only fault injection: when set, called at named points of the
// transaction ("start"; "hashing" before each installed file is hashed; "apply"
// before each change, "backed-up" after a change's backup, "applied" after the
// last change; "recorded" after the version record). Always null in the product.
extern void (*updateTestHook)(std::string_view point);
// The player cancels the update under way: it stops before its next file, or
// before anything is applied, and leaves the client as it was; the update then
// ends with errUpdateCancelled. A request made while none runs is forgotten
// when the next one starts.
void cancelUpdate();
extern const Error errUpdateCancelled;

}  // namespace vdl
