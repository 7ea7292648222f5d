#include "installer/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/state.h"
#include "updater/manifest.h"
#include "version.h"

namespace vdl {
namespace {

Error sizeMismatch(int64_t got, int64_t expected) {
    return newError(format("download size mismatch: got %lld expected %lld", static_cast<long long>(got),
                           static_cast<long long>(expected)));
}

// True when a Content-Range value ("bytes 1000-4999/5000") starts at `offset`.
bool rangeStartsAt(std::string_view range, int64_t offset) {
    std::string_view r = trimSpace(range);
    if (r.size() < 6 || !equalFold(r.substr(0, 6), "bytes ")) return false;
    r = trimSpace(r.substr(6));
    std::string start(r.substr(0, r.find('-')));
    return !start.empty() && start.size() < r.size() && start == std::to_string(offset);
}

// Writes what the receiving thread puts into a ring buffer, on a thread of its
// own: received bytes reach the file in batches of about 1 MiB, and at the latest
// after kHoldAtMost, also while the receiver waits on a slow or stalled line, so
// the partial file keeps every byte received. Each batch is written, then
// counted with `progress`, then (with a digest) hashed, on the writing thread.
struct DiskWriter {
    static constexpr size_t kBatch = 1024 * 1024;
    static constexpr std::chrono::milliseconds kHoldAtMost{10};

    File& out;
    const std::function<void(int64_t)>& progress;
    Sha256* sha;  // null without a digest
    size_t capacity;
    std::unique_ptr<char[]> ring;
    std::atomic<uint64_t> received{0}, written{0};
    std::atomic<bool> failed{false};
    bool receiverDone = false;  // under m
    Error writeErr;             // read after join
    std::mutex m;
    std::condition_variable dataReady, spaceFreed;
    std::thread worker;

    DiskWriter(File& file, const std::function<void(int64_t)>& progress, Sha256* sha, size_t capacity)
        : out(file), progress(progress), sha(sha), capacity(capacity),
          ring(std::make_unique_for_overwrite<char[]>(capacity)) {}
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    ~DiskWriter() { (void)finish(); }

    void start() { worker = std::thread([this] { writeAll(); }); }

    // Where the next read may go: contiguous free room in the ring, waiting while it is full.
    std::pair<char*, size_t> room() {
        uint64_t r = received.load(std::memory_order_relaxed);
        if (r - written.load(std::memory_order_acquire) == capacity) {
            std::unique_lock lock(m);
            spaceFreed.wait(lock, [&] { return r - written.load() < capacity || failed.load(); });
        }
        size_t at = static_cast<size_t>(r % capacity);
        size_t free = capacity - static_cast<size_t>(r - written.load(std::memory_order_acquire));
        return {ring.get() + at, std::min(free, capacity - at)};
    }
    void add(size_t n) {
        uint64_t r = received.load(std::memory_order_relaxed);
        uint64_t w = written.load(std::memory_order_acquire);
        received.store(r + n, std::memory_order_release);
        // One wake-up a batch; otherwise the writer looks again after kHoldAtMost.
        if (r - w < kBatch && r + n - w >= kBatch) dataReady.notify_one();
    }
    // Ends the transfer: everything received is written; the write error, if any.
    Error finish() {
        if (!worker.joinable()) return writeErr;
        {
            std::lock_guard lock(m);
            receiverDone = true;
        }
        dataReady.notify_one();
        worker.join();
        return writeErr;
    }

   private:
    // Taking the lock first: a receiver between its check and its wait holds it.
    void wakeReceiver() {
        { std::lock_guard lock(m); }
        spaceFreed.notify_all();
    }
    void writeAll() {
        Clock::time_point last = Clock::now();
        for (;;) {
            uint64_t w = written.load(std::memory_order_relaxed);
            uint64_t r = received.load(std::memory_order_acquire);
            bool done;
            {
                std::lock_guard lock(m);
                done = receiverDone;
            }
            if (r > w && (r - w >= kBatch || done || Clock::now() - last >= kHoldAtMost)) {
                size_t at = static_cast<size_t>(w % capacity);
                size_t n = static_cast<size_t>(std::min<uint64_t>(r - w, capacity - at));
                if (Error e = out.writeAll(ring.get() + at, n)) {
                    writeErr = e;
                    failed = true;
                    wakeReceiver();
                    return;
                }
                progress(static_cast<int64_t>(n));
                if (sha) sha256Update(*sha, ring.get() + at, n);
                written.store(w + n, std::memory_order_release);
                last = Clock::now();
                wakeReceiver();
                continue;
            }
            if (done) return;
            std::unique_lock lock(m);
            dataReady.wait_for(lock, kHoldAtMost);
        }
    }
};

}  // namespace

Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress, std::chrono::milliseconds stallTimeout,
                         std::string* digest) {
    if (Error e = validateUpdateURL(raw)) return e;
    if (Error e = makeDirs(path::dir(part))) return e;

    int64_t existing = 0;
    if (auto [info, err] = statPath(part); !err && !info.isDir) existing = info.size;
    if (expectedSize > 0 && existing > expectedSize) {
        (void)removePath(part);
        existing = 0;
    }
    // The digest continues from the bytes kept from an earlier run, so they are
    // read once here and the file need not be read again when it is complete.
    Sha256 kept;
    sha256Init(kept);
    if (digest && existing > 0) {
        if (Error e = sha256AddFile(kept, part)) return e;
    }
    auto digestOfKept = [&] {
        uint8_t d[32];
        sha256Final(kept, d);
        *digest = hexDigest(d);
    };
    // Complete already: the caller verifies its digest.
    if (expectedSize > 0 && existing == expectedSize) {
        if (digest) digestOfKept();
        return {};
    }

    HttpRequest req;
    req.url = std::string(trimSpace(raw));
    req.headers = {{"User-Agent", kUserAgent}};
    if (existing > 0) req.headers.emplace_back("Range", format("bytes=%lld-", static_cast<long long>(existing)));
    req.stallTimeout = stallTimeout;  // no overall limit: single files may take long
    auto [resp, err] = httpGet(req);
    if (err) return err;

    bool appendMode = false;
    if (existing > 0 && resp.status == 206) {
        // Bytes from another offset than asked for would be appended in the wrong place.
        if (std::string range = resp.header("Content-Range"); !range.empty() && !rangeStartsAt(range, existing))
            return newError("download returned " + resp.statusText + " for " + quote(range) + " instead of bytes " +
                            std::to_string(existing) + "-");
        appendMode = true;
    } else if (existing > 0 && resp.status == 200) {
        // The server sent the whole file: the bytes counted for the partial file go.
        progress(-existing);
        sha256Init(kept);
    } else if (!(existing == 0 && resp.status == 200)) {
        return newError("download returned " + resp.statusText);
    }

    // `resp` is declared before `out`, so the file is closed first on every way out.
    auto [out, oerr] = openFile(part, appendMode ? OpenMode::WriteAppend : OpenMode::WriteTruncate);
    if (oerr) return oerr;
    // A small file gets a ring of its own size: fresh memory costs page faults.
    size_t capacity = kClientRingBuffer;
    if (int64_t left = expectedSize - (appendMode ? existing : 0); expectedSize > 0 && left >= 0)
        capacity = static_cast<size_t>(std::min<int64_t>(left + 64 * 1024, kClientRingBuffer));
    DiskWriter writer(out, progress, digest ? &kept : nullptr, capacity);
    try {
        writer.start();
    } catch (const std::system_error& e) {
        (void)out.close();
        return newError(std::string("could not start the download writer: ") + e.what());
    }
    // Stops receiving: what is in hand is written first, and a write error wins.
    auto stop = [&](Error e) {
        if (Error werr = writer.finish()) e = werr;
        (void)out.close();
        return e;
    };
    int64_t length = appendMode ? existing : 0;
    for (;;) {
        auto [at, free] = writer.room();
        if (writer.failed) return stop({});
        auto [n, rerr] = httpRead(resp, at, std::min(free, kClientReadBuffer));
        if (rerr) return stop(rerr);
        if (n == 0) break;
        writer.add(n);
        length += static_cast<int64_t>(n);
        // A body that runs past the declared size would otherwise fill the disk.
        if (expectedSize > 0 && length > expectedSize) return stop(sizeMismatch(length, expectedSize));
    }
    if (Error werr = writer.finish()) return stop(werr);
    if (Error cerr = out.close()) return cerr;
    if (expectedSize > 0) {
        auto [info, serr] = statPath(part);
        if (serr) return serr;
        if (info.size != expectedSize) return sizeMismatch(info.size, expectedSize);
    }
    if (digest) digestOfKept();
    return {};
}

void setClientProgress(const std::string& file, int64_t done, int64_t total, int64_t count, int64_t files,
                       int64_t netDelta) {
    const Clock::time_point now = Clock::now();
    bool shouldPaint = false;
    {
        std::unique_lock lock(state.RWMutex);
        state.downloadFile = file;
        state.downloadDone = done;
        state.downloadTotal = total;
        state.downloadCount = count;
        state.downloadFiles = files;
        if (netDelta > 0) state.downloadNet += netDelta;
        shouldPaint = state.lastProgressPaint == Clock::time_point{} ||
                      now - state.lastProgressPaint >= kProgressPaintInterval || (total > 0 && done >= total);
        if (shouldPaint) state.lastProgressPaint = now;
    }
    if (shouldPaint) {
        if (HWND h = mainHWND.load()) PostMessageW(h, kRepaintMessage, 0, 0);
    }
}

std::string formatBytes(int64_t n) {
    if (n < 1024) return format("%lld B", static_cast<long long>(n));
    static const char units[] = "KMGTP";
    double x = static_cast<double>(n) / 1024;
    double divisor = 1024;
    int unit = 0;
    while (x >= 1024 && unit < 4) {
        x /= 1024;
        divisor *= 1024;
        ++unit;
    }
    return format("%.2f %cB", static_cast<double>(n) / divisor, units[unit]);
}

}  // namespace vdl
