#pragma once
// Whole-file helpers of the updater: download with size check, SHA-256, copy.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// One update file must arrive within this (connection, headers and the whole body).
inline constexpr std::chrono::milliseconds kDownloadTimeout{900000};

// A file that other servers also serve moves on from one that sends nothing for this long.
inline constexpr std::chrono::milliseconds kUpdateMirrorStallTimeout{60000};
// Wherever a stall limit applies, a transfer must also bring this much a second
// over it: a server that trickles a byte now and then fails like one that stalls.
inline constexpr int64_t kDownloadMinBytesPerSecond = 1024;
// An update file without a size (0 or less in the manifest) is read up to this:
// 4 GiB, the largest archive the 3.3.5a client reads. It also stops this far
// short of the free space of its disk.
inline constexpr int64_t kUnsizedDownloadCap = int64_t(4) << 30;
inline constexpr int64_t kUnsizedDownloadFreeMargin = 64 << 20;
// kUnsizedDownloadCap; only tests lower it.
extern int64_t unsizedDownloadCap;
// Test-only: when set, called each time bytes of a download reached `dest`, so
// that a test can stop it there. Always null in the product.
extern void (*downloadTestHook)(std::string_view dest);

struct DownloadFileControl {
    // Zero: none (the overall limit still holds). Otherwise a body that receives
    // nothing, or under kDownloadMinBytesPerSecond, for this long fails.
    std::chrono::milliseconds stallTimeout{0};
    // Set when the failure lay with the server or the line (a transport error, a
    // time-out, an unexpected status, a wrong length), not with this machine.
    bool serverFault = false;
    // The manifest gave the size: 0 then means an empty file, as in the client
    // installer, not "any length".
    bool sizeGiven = false;
};

// Downloads `raw` into `dest`; a positive `expectedSize` must equal the bytes
// received, and without one the body may not pass unsizedDownloadCap nor the
// free space of the disk less kUnsizedDownloadFreeMargin.
Error downloadFile(const std::string& raw, const std::string& dest, int64_t expectedSize);
Error downloadFile(const std::string& raw, const std::string& dest, int64_t expectedSize, DownloadFileControl& control);
// 64 lower-case hexadecimal digits.
Result<std::string> hashFile(const std::string& p);
// Makes `dst` (and its folders) a byte copy of `src`; `dst` is opened for writing only.
Error copyFile(const std::string& src, const std::string& dst);
// copyFile that returns only once the copy is on the disk; with `keepTime` the
// copy also takes the last-write time of `src`. The update's backups and restores.
Error copyFileDurably(const std::string& src, const std::string& dst, bool keepTime);

}  // namespace vdl
