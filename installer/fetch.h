#pragma once
// The download phase of a client synchronisation: several files at once, each
// resumable on its own, each from the first of its servers that works.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/download.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/fs.h"
#include "updater/manifest.h"

namespace vdl {

// A file of at least this size may also be fetched in ranges: a connection
// with no file left to start takes half of what remains of the longest range
// under way, as long as both halves keep at least kClientMinPiece.
inline constexpr int64_t kClientSplitThreshold = 256 * 1024 * 1024;
inline constexpr int64_t kClientMinPiece = 16 * 1024 * 1024;

struct ClientFetch {
    const std::vector<ManifestFile>* files = nullptr;  // the work list
    std::vector<size_t> pending;                        // indexes into files, in manifest order
    // For every file, its URL on each source (source 0: the URL of the manifest
    // entry; then the mirrors); empty where the file has no URL on a source.
    std::vector<std::vector<std::string>> urls;
    size_t sources = 1;
    // For every file, the source it starts at (a spread manifest); empty: each
    // file starts at the first source of the current order.
    std::vector<size_t> firstSource;
    int connections = kDefaultDownloadConnections;  // files (or ranges) at once
    std::chrono::milliseconds stallTimeout = kClientStallTimeout;
    std::function<std::string(const ManifestFile&)> partial, target;
    // Each installed file's stamp, by index into files (sized like files), or none.
    std::vector<std::optional<FileStamp>>* stamps = nullptr;
    // Progress as the synchronisation publishes it; updated by the run.
    int64_t done = 0, total = 0, completedCount = 0, count = 0;
    int64_t splitThreshold = kClientSplitThreshold;  // zero: never in ranges
    int64_t minPiece = kClientMinPiece;
    // The file whose presence says the client is installed (the root's Wow.exe),
    // by index into files, or none: it is downloaded and verified like any other,
    // but moved into place only once every other pending file is.
    std::optional<size_t> installLast;
    // Called on the publishing thread when the run turns from fetching to only
    // verifying what it fetched (true), or back (false).
    std::function<void(bool verifying)> verifyingOnly;
    // Asked every few hundredths of a second: an error ends the run as a
    // failure would (every transfer stops, partial files stay) and is returned.
    std::function<Error()> halted;
    // Tests only: called with "installed <path>" once a file is in place.
    void (*installedHook)(std::string_view point) = nullptr;
};

// The bytes of a file of `size` bytes already held by its partial file `part`
// and, for a file fetched in ranges, by the partial files of its other ranges.
int64_t partialBytesHeld(const std::string& part, int64_t size, int64_t splitThreshold = kClientSplitThreshold);

// Downloads, verifies and moves into place every pending file, up to
// `connections` at once. Every byte is counted once it is written; the panel's
// text names the first file of the manifest still under way, so it moves through
// the manifest in its order. A file whose server fails (a transport error, a
// stall, an unexpected status, a wrong length or digest) continues from its next
// source, resuming its partial file (a wrong digest starts the file again); the
// failed source goes to the back of the list for the rest of the run. The first
// failure that no source can mend ends the run; the other transfers stop and
// keep their partial files. The file named by `installLast` reaches its place
// last, and only when every other file did; otherwise its verified partial file
// waits for the next run.
Error fetchClientFiles(ClientFetch& fetch);

}  // namespace vdl
