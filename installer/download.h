#pragma once
// Resumable downloads into partial files, progress publication, byte formatting.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// Reads of at most 1 MiB go into a ring of 4 MiB per file, which a second
// thread writes to the partial file.
inline constexpr size_t kClientReadBuffer = 1024 * 1024;
inline constexpr size_t kClientRingBuffer = 4 * kClientReadBuffer;
// A transfer that receives nothing, or less than kDownloadMinBytesPerSecond, for
// this long is abandoned (its partial file stays).
inline constexpr std::chrono::milliseconds kClientStallTimeout{60000};
// Repaint requests from progress snapshots are at least this far apart.
inline constexpr std::chrono::milliseconds kProgressPaintInterval{100};
inline constexpr char kPartialSuffix[] = ".part";
// A file rebuilt from its chunks, beside the partial files; never resumed.
inline constexpr char kChunkedSuffix[] = ".chunked";

// Test-only: when set, called on the writing thread each time bytes of a
// download reached its partial file `part`, so that a test can stop a transfer
// at a chosen length. Always null in the product.
extern void (*clientDownloadTestHook)(std::string_view part);

// Downloads `raw` into the partial file `part`, resuming from its length with a
// range request. `expectedSize` (the manifest's size; 0 is an empty file, made
// without a request) is checked after the body, a body running past it is cut
// off, and a partial file longer than it is thrown away first. A negative size
// is not checked. A transfer that stalls, or stays under
// kDownloadMinBytesPerSecond, for the stall limit fails. `progress` gets every written byte count
// (and minus the old length when the server restarts the file). With `digest`,
// a success also gives the SHA-256 of the whole partial file (64 lower-case
// hexadecimal digits), computed from the bytes as they were written.
Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress,
                         std::chrono::milliseconds stallTimeout = kClientStallTimeout,
                         std::string* digest = nullptr);

// Where a transfer of one range of a file stops, shared with the connection
// that may take over the rest of that range: `end` (an offset in the file) may
// be moved down by that connection, never below `reached`, the offset up to
// which bytes were handed to the disk writer. Both under `m`.
struct ClientRangeEnd {
    std::mutex m;
    int64_t end = 0;
    int64_t reached = 0;
};

// What a caller that runs several downloads at once, or has more than one
// server to ask, needs beyond the plain call.
struct ClientDownloadControl {
    std::chrono::milliseconds stallTimeout = kClientStallTimeout;
    std::string* digest = nullptr;  // as above
    // Once set, the transfer stops after the read in hand (its bytes are kept)
    // with errClientDownloadCancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Out: the failure came from the server or the network (a transport error,
    // a stall, an unexpected status, a wrong length), not from this machine's
    // files, so another server may do better.
    bool serverFault = false;
    // With `range`, the partial file holds the bytes of the file from `offset`
    // on, and the transfer stops at range->end; `expectedSize` stays the whole
    // file's. A range that does not start the file is asked for with its end;
    // from a server that sends the whole file instead, the bytes before the range are skipped.
    int64_t offset = 0;
    ClientRangeEnd* range = nullptr;
};
extern const Error errClientDownloadCancelled;
Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress, ClientDownloadControl& control);

// The limit of the setting MaxDownloadKiBps, shared by every client download
// at once: waits until some of `want` bytes may be read, and says how many
// (at most `want`; 0 once `cancel` is set). The setting is read at every call,
// so a change applies to the transfers under way within a read.
size_t takeDownloadAllowance(size_t want, const std::atomic<bool>* cancel);
// Gives back the part of an allowance that a read did not use.
void giveBackDownloadAllowance(size_t unused);

void setClientProgress(const std::string& file, int64_t done, int64_t total, int64_t count, int64_t files,
                       int64_t netDelta);
std::string formatBytes(int64_t n);

}  // namespace vdl
