#pragma once
// Fetching a file by the chunks it shares with a copy already at hand (an older
// version, a damaged file): the chunk index named by its manifest entry, the
// local copy cut the same way, and only the byte ranges it lacks fetched, up
// to four at once, from every source; with a block file, only the blocks under
// the differing chunks that the copy at hand holds nowhere. The result is
// checked whole, as any download is; every failure leaves the whole download
// to the caller.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/policy.h"

namespace vdl {

struct ChunkedFetch {
    std::string what;    // the file's path, for messages
    std::string local;   // the copy at hand; only read, unless mended (below)
    std::string dest;    // the file built (created or cut to zero)
    // A damaged copy at hand whose chunks all stand where the new file has them
    // (a bad sector, a flipped byte) may be mended where it stands: only what it
    // lacks is written into it, and `dest` is not made. A copy that shares its
    // bytes with another file (a link, a hard link) is never written.
    bool mendInPlace = false;
    int64_t size = 0;    // the manifest's size and digest of the file
    std::string sha256;
    ManifestChunks index;
    // The file's and the index's URL on each source, in the same order; an empty
    // one is a source that may not be used. Requests start at `first`.
    std::vector<std::string> fileURLs, indexURLs;
    // The block file's URL on each source, in the same order; empty: none.
    std::vector<std::string> blockURLs;
    size_t first = 0;
    std::function<void()> comparing;       // before the local copy is read
    std::function<void()> downloading;     // before the first range is asked for
    std::function<void(int64_t)> planned;  // with the bytes taken from the copy at hand, once known
    std::function<void(int64_t)> fetched;  // bytes received, from any thread
    const std::atomic<bool>* cancel = nullptr;
};

struct ChunkedOutcome {
    int64_t indexBytes = 0, rangeBytes = 0;  // what was fetched
    int64_t blockFileBytes = 0;              // of it, from the block file
    int64_t localBytes = 0;                  // taken from the copy at hand
    size_t requests = 0;                     // range requests sent
    bool mended = false;                     // the copy at hand was written, not `dest`
};

// Requests of missing ranges at once.
inline constexpr size_t kChunkedRequestsAtOnce = 4;

// Recognisable causes of a fallback.
extern const Error errRangesIgnored;  // a server answered a range with the whole file

// Builds `dest` (or mends the copy at hand) and checks its size and SHA-256. An
// error means the file is not there (`dest` may hold anything, a mended copy is
// still a damaged one): fetch the whole file instead.
Error fetchByChunks(const ChunkedFetch& f, ChunkedOutcome& out);

// Test-only: called once the file to build is made (still empty), after each
// range is written into it and once it is complete, with the bytes written so
// far. Always null in the product.
extern void (*chunkedTestHook)(int64_t builtBytes);

}  // namespace vdl
