#include "installer/download.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "installer/diskwriter.h"
#include "base/rate.h"
#include "config/config.h"
#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "lang/lang.h"
#include "frame/app.h"
#include "frame/state.h"
#include "updater/files.h"
#include "updater/manifest.h"
#include "version.h"

namespace vdl {

void (*clientDownloadTestHook)(std::string_view part) = nullptr;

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

}  // namespace

const Error errClientDownloadCancelled = newError("download cancelled");

namespace {
std::mutex limitLock;
TokenBucket limitBucket;  // under limitLock

int64_t limitBytesPerSecond() {
    std::lock_guard lock(cfgLock);
    return cfg.MaxDownloadKiBps > 0 ? cfg.MaxDownloadKiBps * 1024 : 0;
}
}  // namespace

size_t takeDownloadAllowance(size_t want, const std::atomic<bool>* cancel) {
    if (want == 0) return 0;
    for (;;) {
        const int64_t rate = limitBytesPerSecond();
        std::chrono::nanoseconds wait;
        {
            std::lock_guard lock(limitLock);
            const Clock::time_point now = Clock::now();
            setBucketRate(limitBucket, rate, now);
            if (int64_t got = bucketTake(limitBucket, now, static_cast<int64_t>(want))) return static_cast<size_t>(got);
            wait = bucketWait(limitBucket, now, static_cast<int64_t>(want));
        }
        if (cancel && cancel->load()) return 0;
        // In short naps, so a limit raised or removed in Settings applies at once.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(50)));
    }
}

void giveBackDownloadAllowance(size_t unused) {
    if (unused == 0) return;
    std::lock_guard lock(limitLock);
    bucketGiveBack(limitBucket, static_cast<int64_t>(unused));
}

Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress, std::chrono::milliseconds stallTimeout,
                         std::string* digest) {
    ClientDownloadControl control;
    control.stallTimeout = stallTimeout;
    control.digest = digest;
    return downloadClientFile(raw, part, expectedSize, progress, control);
}

Error downloadClientFile(const std::string& raw, const std::string& part, int64_t expectedSize,
                         const std::function<void(int64_t)>& progress, ClientDownloadControl& control) {
    std::string* const digest = control.digest;
    control.serverFault = false;
    // Marks a failure as the server's or the network's.
    auto remote = [&](Error e) {
        control.serverFault = true;
        return e;
    };
    if (Error e = validateUpdateURL(raw)) return e;
    if (Error e = makeDirs(path::dir(part))) return e;

    ClientRangeEnd* const range = control.range;
    const int64_t offset = range ? control.offset : 0;
    auto rangeEnd = [&] {
        std::lock_guard lock(range->m);
        return range->end;
    };
    // The length the partial file must reach: the whole file's, or the range's.
    // Every entry of the manifest has one; size 0 is an empty file.
    const int64_t want = range ? rangeEnd() - offset : expectedSize;
    const bool sized = range || expectedSize >= 0;
    int64_t existing = 0;
    bool present = false;
    if (auto [info, err] = statPath(part); !err && !info.isDir) {
        existing = info.size;
        present = true;
    }
    if (sized && existing > want) {
        (void)removePath(part);
        existing = 0;
        present = false;
    }
    auto setReached = [&](int64_t length) {
        if (!range) return;
        std::lock_guard lock(range->m);
        range->reached = offset + length;
    };
    setReached(existing);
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
    // Complete already: the caller verifies its digest. An empty file needs no
    // request, so no server can send it an endless body.
    if (sized && existing == want) {
        if (!present)
            if (Error e = writeFile(part, "")) return e;
        if (digest) digestOfKept();
        return {};
    }

    HttpRequest req;
    req.url = std::string(trimSpace(raw));
    req.headers = {{"User-Agent", kUserAgent}};
    const int64_t from = offset + existing;
    if (offset > 0)  // a range of its own: the server need not send what another connection fetches
        req.headers.emplace_back("Range", format("bytes=%lld-%lld", static_cast<long long>(from),
                                                 static_cast<long long>(rangeEnd() - 1)));
    else if (existing > 0)
        req.headers.emplace_back("Range", format("bytes=%lld-", static_cast<long long>(existing)));
    req.stallTimeout = control.stallTimeout;  // no overall limit: single files may take long
    req.minBytesPerSecond = kDownloadMinBytesPerSecond;  // ... but a trickle ends
    auto [resp, err] = httpGet(req);
    if (err) return remote(err);

    bool appendMode = false;
    int64_t skip = 0;  // body bytes before the first one the partial file needs
    if (from > 0 && resp.status == 206) {
        // Bytes from another offset than asked for would be appended in the wrong place.
        if (std::string cr = resp.header("Content-Range"); !cr.empty() && !rangeStartsAt(cr, from))
            return remote(newError("download returned " + resp.statusText + " for " + quote(cr) +
                                   " instead of bytes " + std::to_string(from) + "-"));
        appendMode = existing > 0;
    } else if (offset > 0 && resp.status == 200) {
        // A server that ignores ranges: the range is cut out of the whole file.
        skip = from;
        appendMode = existing > 0;
    } else if (existing > 0 && resp.status == 200) {
        // The server sent the whole file: the bytes counted for the partial file go.
        progress(-existing);
        sha256Init(kept);
        setReached(0);
    } else if (!(existing == 0 && resp.status == 200)) {
        return remote(newError("download returned " + resp.statusText));
    }

    // `resp` is declared before `out`, so the file is closed first on every way out.
    auto [out, oerr] = openFile(part, appendMode ? OpenMode::WriteAppend
                                      : present  ? OpenMode::WriteTruncate
                                                 : OpenMode::WriteNew);
    if (oerr) return oerr;
    // A link at the partial file's name was replaced by an empty file instead of being
    // appended through: the kept bytes are gone, so the file starts again from nothing.
    if (auto [now, serr] = out.size(); appendMode && !serr && now == 0 && existing > 0) {
        (void)out.close();
        httpClose(resp);
        progress(-existing);
        return downloadClientFile(raw, part, expectedSize, progress, control);
    }
    // A small file gets a ring of its own size: fresh memory costs page faults.
    size_t capacity = kClientRingBuffer;
    const int64_t left = want - (appendMode ? existing : 0);
    if (sized && left >= 0)
        capacity = static_cast<size_t>(std::min<int64_t>(left + 64 * 1024, kClientRingBuffer));
    std::function<void(int64_t)> written = progress;
    if (clientDownloadTestHook)
        written = [&](int64_t n) {
            progress(n);
            clientDownloadTestHook(part);
        };
    DiskWriter writer(out, written, digest ? &kept : nullptr, capacity);
    if (sized && left >= 0 && left <= static_cast<int64_t>(DiskWriter::kBatch)) {
        writer.startInline();
    } else {
        try {
            writer.start();
        } catch (const std::system_error& e) {
            (void)out.close();
            return newError(std::string("could not start the download writer: ") + e.what());
        }
    }
    // Stops receiving: what is in hand is written first, and a write error wins.
    auto stop = [&](Error e) {
        if (Error werr = writer.finish()) {
            e = werr;  // this machine's fault, whatever stopped the transfer
            control.serverFault = false;
        }
        (void)out.close();
        return e;
    };
    int64_t length = appendMode ? existing : 0;
    for (;;) {
        auto [at, free] = writer.room();
        if (writer.failed) return stop({});
        if (control.cancel && control.cancel->load()) return stop(errClientDownloadCancelled);
        const size_t ask = std::min(free, kClientReadBuffer);
        const size_t allowed = ask > 0 ? takeDownloadAllowance(ask, control.cancel) : 0;
        if (ask > 0 && allowed == 0) continue;  // cancelled while waiting: ended above
        auto [n, rerr] = httpRead(resp, at, allowed);
        if (n < allowed) giveBackDownloadAllowance(allowed - n);
        if (rerr) return stop(remote(rerr));
        if (n == 0) break;
        if (skip > 0) {
            const size_t drop = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(n)));
            skip -= static_cast<int64_t>(drop);
            if (drop == n) continue;
            memmove(at, at + drop, n - drop);
            n -= drop;
        }
        if (range) {
            // Checked against the end as it is now, in one step with handing the
            // bytes over, so that no byte past a moved end reaches the file.
            std::lock_guard lock(range->m);
            const int64_t room = range->end - (offset + length);
            const size_t take = static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(n)));
            writer.add(take);
            length += static_cast<int64_t>(take);
            range->reached = offset + length;
            if (offset + length >= range->end) break;
            continue;
        }
        writer.add(n);
        length += static_cast<int64_t>(n);
        // A body that runs past the declared size would otherwise fill the disk.
        if (sized && length > expectedSize) return stop(remote(sizeMismatch(length, expectedSize)));
    }
    if (Error werr = writer.finish()) return stop(werr);
    // Asked of the handle: by name, under Wine, it is a walk of the whole path.
    auto [size, serr] = out.size();
    if (Error cerr = out.close()) return cerr;
    if (sized) {
        const int64_t need = range ? rangeEnd() - offset : expectedSize;
        if (serr) return serr;
        if (size != need) return remote(sizeMismatch(size, need));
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
        // Sampled as bytes arrive, not while scanning: the rate is measured from the first byte.
        if (netDelta > 0) {
            state.downloadNet += netDelta;
            noteBytes(state.downloadRate, now, state.downloadNet);
        }
        shouldPaint = state.lastProgressPaint == Clock::time_point{} ||
                      now - state.lastProgressPaint >= kProgressPaintInterval || (total > 0 && done >= total);
        if (shouldPaint) state.lastProgressPaint = now;
    }
    if (shouldPaint) {
        if (HWND h = mainHWND.load()) PostMessageW(h, kRepaintMessage, 0, 0);
    }
}

std::string formatBytes(int64_t n) {
    if (n < 1024) return tr("size.bytes", {std::to_string(n)});
    static const char* const units[] = {"size.kilobytes", "size.megabytes", "size.gigabytes", "size.terabytes",
                                        "size.petabytes"};
    double x = static_cast<double>(n) / 1024;
    double divisor = 1024;
    int unit = 0;
    while (x >= 1024 && unit < 4) {
        x /= 1024;
        divisor *= 1024;
        ++unit;
    }
    return tr(units[unit], {decimalText(format("%.2f", static_cast<double>(n) / divisor))});
}

}  // namespace vdl
