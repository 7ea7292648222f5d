#pragma once
// Resumable downloads into partial files, progress publication, byte formatting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"

namespace vdl {

// One read buffer per file.
inline constexpr size_t kClientReadBuffer = 1024 * 1024;
// A transfer that receives nothing for this long is abandoned (its partial file stays).
inline constexpr std::chrono::milliseconds kClientStallTimeout{60000};
// Repaint requests from progress snapshots are at least this far apart.
inline constexpr std::chrono::milliseconds kProgressPaintInterval{100};
inline constexpr char kPartialSuffix[] = ".part";

// Downloads `raw` into the partial file `part`, resuming from its length with a
// range request. A positive `expectedSize` is checked after the body, and a
// body running past it is cut off. `progress` gets every written byte count
// (and minus the old length when the server restarts the file).
Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress,
                         std::chrono::milliseconds stallTimeout = kClientStallTimeout);
void setClientProgress(const std::string& file, int64_t done, int64_t total, int64_t count, int64_t files,
                       int64_t netDelta);
std::string formatBytes(int64_t n);

}  // namespace vdl
