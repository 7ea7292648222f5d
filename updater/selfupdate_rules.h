#pragma once
// The launcher's own update: which "launcher" offer of an update manifest it
// takes, what the downloaded executable must be, and the names of its files
// beside the running one. Pure, so the operator's tool applies the same rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/policy.h"

namespace vdl {

// The largest launcher executable a manifest may offer.
inline constexpr int64_t kLauncherMaxBytes = int64_t(64) << 20;
// The new launcher must say that its main window is up within this.
inline constexpr int kLauncherStartTimeoutMs = 20000;

// Two to four dotted numbers ("2.2.8"), each at most 65535 (a version record's limit).
bool isDottedVersion(std::string_view v);
// Compares two dotted versions number by number, a missing number counting as
// 0 ("2.2.8" equals "2.2.8.0", "2.10" is above "2.9"); nullopt when either is
// not a dotted version.
std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);

// What to do with a manifest's "launcher" entry for the launcher at `running`.
struct LauncherDecision {
    std::optional<LauncherRelease> take;  // download this one and offer it
    // Why an entry that is present is not taken ("" when there is none, or it is taken).
    std::string ignored;
    // The entry's "minimumVersion" when the running launcher is below it: Play
    // starts no game until a launcher of that version or later runs ("" otherwise).
    std::string required;
};
// Taken only from a manifest whose signature a key built into the executable
// verified and whose "manifestUrl" names where it was fetched, only for a version above
// `running`, with a size from 1 byte to kLauncherMaxBytes, a SHA-256 and an
// http(s) URL without credentials; and only when `bucket` (this
// installation's, from rolloutBucket()) lies below the entry's "rollout", unless
// `running` is below its "minimumVersion", which the offer must then reach.
// The requirement counts from such a manifest alone, as the offer does.
LauncherDecision decideLauncherUpdate(const Manifest& m, std::string_view running, int bucket);

// This installation's place in a gradual rollout, 0 to 99: its spread value
// (installSpreadValue) modulo 100. The same value from run to run, so raising
// the rollout only adds installations.
int rolloutBucket(uint64_t installValue);

// Why `bytes` cannot be a launcher, or the version its version record names:
// it must be a 64-bit Windows GUI executable with a version record.
Result<std::string> launcherExecutableVersion(std::string_view bytes);

// Beside the running executable `exe`: the download of the new one, and the
// replaced one kept until the new one has run ("VendralLauncher.exe.new",
// "VendralLauncher.exe.old").
std::string launcherDownloadPath(const std::string& exe);
std::string launcherBackupPath(const std::string& exe);

}  // namespace vdl
