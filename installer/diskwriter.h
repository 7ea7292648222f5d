#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/fs.h"
#include "crypto/sha256.h"

namespace vdl {

// Test-only: when set, called on the writing thread each time it is about to
// look at the finish flag, so that a test can hold it exactly there. Always
// null in the product.
inline void (*diskWriterTestHook)() = nullptr;

// Writes what the receiving thread puts into a ring buffer, on a thread of its
// own: received bytes reach the file in batches of about 1 MiB, and at the latest
// after kHoldAtMost, also while the receiver waits on a slow or stalled line, so
// the partial file keeps every byte received. Each batch is written, then
// counted with `progress`, then (with a digest) hashed, on the writing thread.
// A transfer of at most one batch is written on the receiving thread instead, as
// each read arrives (`startInline`): for a small file a thread's start, wake-ups
// and end cost more than the overlap saves (under Wine each is a server call).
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
    bool inlineWrites = false;  // set before the first read; no thread then
    int64_t inlineUncounted = 0;  // inline: written, not yet reported to `progress`
    Error writeErr;             // read after join
    std::mutex m;
    std::condition_variable dataReady, spaceFreed;
    std::thread worker;

    DiskWriter(File& file, const std::function<void(int64_t)>& progress, Sha256* sha, size_t capacity)
        : out(file), progress(progress), sha(sha), capacity(capacity),
          ring(std::make_unique_for_overwrite<char[]>(capacity)) {}
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    // Reached without `finish` only while a failure unwinds: nothing is reported then.
    ~DiskWriter() {
        inlineUncounted = 0;
        (void)finish();
    }

    void start() { worker = std::thread([this] { writeGuarded(); }); }
    void startInline() { inlineWrites = true; }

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
        if (inlineWrites) return writeNow(n);
        uint64_t r = received.load(std::memory_order_relaxed);
        uint64_t w = written.load(std::memory_order_acquire);
        received.store(r + n, std::memory_order_release);
        // One wake-up a batch; otherwise the writer looks again after kHoldAtMost.
        if (r - w < kBatch && r + n - w >= kBatch) dataReady.notify_one();
    }
    // Ends the transfer: everything received is written; the write error, if any.
    Error finish() {
        if (inlineUncounted > 0) progress(std::exchange(inlineUncounted, 0));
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
    // Inline: the `n` bytes just read at the ring's write position, which `room`
    // gave as one contiguous stretch. A write error is kept for `finish`, and
    // `failed` stops the receiver at its next `room`.
    void writeNow(size_t n) {
        const uint64_t w = written.load(std::memory_order_relaxed);
        const char* at = ring.get() + static_cast<size_t>(w % capacity);
        if (n == 0 || failed) return;
        if (Error e = out.writeAll(at, n)) {
            writeErr = e;
            failed = true;
            return;
        }
        // Counted once at `finish`: a progress report for each small read costs more than its write.
        inlineUncounted += static_cast<int64_t>(n);
        if (sha) sha256Update(*sha, at, n);
        received.store(w + n, std::memory_order_relaxed);
        written.store(w + n, std::memory_order_relaxed);
    }
    // The thread's entry point: a failure thrown by the progress callback (out of
    // memory, say) ends the transfer with an error instead of the process.
    void writeGuarded() {
        try {
            writeAll();
        } catch (...) {
            writeErr = newError("the download writer failed unexpectedly");
            failed = true;
            wakeReceiver();
        }
    }
    // Taking the lock first: a receiver between its check and its wait holds it.
    void wakeReceiver() {
        { std::lock_guard lock(m); }
        spaceFreed.notify_all();
    }
    void writeAll() {
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            // `done` first: once it is seen, `received` already counts every byte, so
            // returning below can never leave the last bytes unwritten.
            bool done;
            if (diskWriterTestHook) diskWriterTestHook();
            {
                std::lock_guard lock(m);
                done = receiverDone;
            }
            uint64_t w = written.load(std::memory_order_relaxed);
            uint64_t r = received.load(std::memory_order_acquire);
            if (r > w && (r - w >= kBatch || done || std::chrono::steady_clock::now() - last >= kHoldAtMost)) {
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
                last = std::chrono::steady_clock::now();
                wakeReceiver();
                continue;
            }
            if (done) return;
            std::unique_lock lock(m);
            if (!receiverDone) dataReady.wait_for(lock, kHoldAtMost);
        }
    }
};

}  // namespace vdl
