#pragma once
// Whole-file helpers of the updater: download with size check, SHA-256, copy.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace vdl {

// One update file must arrive within this (connection, headers and the whole body).
inline constexpr std::chrono::milliseconds kDownloadTimeout{900000};

// A file that other servers also serve moves on from one that sends nothing for this long.
inline constexpr std::chrono::milliseconds kUpdateMirrorStallTimeout{60000};

struct DownloadFileControl {
    // Zero: none (the overall limit still holds). Otherwise a body that receives
    // nothing for this long fails.
    std::chrono::milliseconds stallTimeout{0};
    // Set when the failure lay with the server or the line (a transport error, a
    // time-out, an unexpected status, a wrong length), not with this machine.
    bool serverFault = false;
};

// Downloads `raw` into `dest`; a positive `expectedSize` must equal the bytes received.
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
