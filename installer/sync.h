#pragma once
// Full-client synchronisation: install or repair a whole client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/transaction.h"  // freeDiskBytes

namespace vdl {

Error syncFullClient(const std::string& rootOverride, const std::string& operation);
Error installFullClient();
Error repairFullClient();
// True when no client is found but the install location holds the download
// folder of an install that was cut off: the install resumes from it.
bool clientInstallInterrupted();
// The player stops an install or a repair under way: every transfer stops at
// once, partial files stay (the next run goes on from them by range) and
// nothing unverified is moved into place. The run then ends with
// errClientPaused or errClientCancelled. A request made while no run is under
// way is forgotten when the next one starts.
enum class ClientHalt { None, Pause, Cancel };
void haltClientSync(ClientHalt how);
extern const Error errClientPaused;
extern const Error errClientCancelled;
inline constexpr char kPausedText[] = "Paused. Press Resume to go on.";  // English; lang/ has every language

// The action line while files are fetched, and while only verifying is left (English;
// what is shown comes from lang/, "install.downloading" and the rest).
inline constexpr char kInstallDownloadingText[] = "Downloading Vendral client files...";
inline constexpr char kRepairDownloadingText[] = "Repair: downloading Vendral client files...";
inline constexpr char kVerifyingDownloadsText[] = "Verifying downloaded Vendral client files...";

// Tests only: called right after the operation is claimed; it may throw to stand
// in for an unexpected failure. Empty in the launcher.
extern std::function<void()> clientSyncClaimedHook;
// Test-only: when set, called at named points of a synchronisation ("manifest
// fetched" once the manifest is in; "scanning" before each file is checked; "installed <path>" once a file is in place;
// "files in place" before the download folder goes; "settings saved";
// "recorded" after the version record), so that a test can stop it exactly
// there. Always null in the product.
extern void (*clientSyncTestHook)(std::string_view point);
// Files downloaded at once when above 0 (else the setting DownloadConnections),
// and how long a transfer may receive nothing before its server counts as
// failed (kClientStallTimeout). Benchmarks and tests change them; the launcher
// keeps the defaults.
extern int clientDownloadConnections;
extern std::chrono::milliseconds clientDownloadStallTimeout;
// Files at least this large may be fetched in ranges of at least clientMinPiece (only tests change them).
extern int64_t clientSplitThreshold;
extern int64_t clientMinPiece;

}  // namespace vdl
