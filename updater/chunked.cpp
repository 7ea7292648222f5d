#include "updater/chunked.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/chunks.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "updater/files.h"
#include "version.h"

namespace vdl {

const Error errRangesIgnored = newError("the server answered a range request with the whole file");
void (*chunkedTestHook)(int64_t builtBytes) = nullptr;

namespace {

constexpr size_t kBuffer = 256 * 1024;
constexpr std::chrono::milliseconds kRangeTimeoutBase{60000};
constexpr uint64_t kRangeMinBytesPerMs = 16;  // 16 KB/s

// True when a Content-Range value ("bytes 1000-4999/5000") covers exactly `from` to `to`.
bool rangeIs(std::string_view value, int64_t from, int64_t to) {
    std::string_view r = trimSpace(value);
    if (r.size() < 6 || !equalFold(r.substr(0, 6), "bytes ")) return false;
    r = trimSpace(r.substr(6));
    return r.substr(0, r.find('/')) == std::to_string(from) + "-" + std::to_string(to);
}

HttpRequest requestFor(const std::string& url) {
    HttpRequest req;
    req.url = std::string(trimSpace(url));
    req.headers = {{"User-Agent", kUserAgent}};
    req.timeout = kDownloadTimeout;
    req.stallTimeout = kUpdateMirrorStallTimeout;
    req.minBytesPerSecond = kDownloadMinBytesPerSecond;
    return req;
}

// The sources in the order to try them, from `first`, skipping unusable ones.
std::vector<size_t> sourceOrder(const std::vector<std::string>& urls, size_t first) {
    std::vector<size_t> order;
    for (size_t k = 0; k < urls.size(); ++k) {
        size_t s = (first + k) % urls.size();
        if (!urls[s].empty()) order.push_back(s);
    }
    return order;
}

// The index, from the first source that serves the one the manifest names.
Result<ChunkIndex> fetchIndex(const ChunkedFetch& f, ChunkedOutcome& out) {
    Error last = newError("no source serves it");
    for (size_t s : sourceOrder(f.indexURLs, f.first)) {
        if (Error e = validateUpdateURL(f.indexURLs[s])) {
            last = e;
            continue;
        }
        auto [resp, err] = httpGet(requestFor(f.indexURLs[s]));
        if (err) {
            last = err;
            continue;
        }
        if (resp.status != 200) {
            last = newError("the server returned " + resp.statusText);
            continue;
        }
        auto [body, rerr] = httpReadCapped(resp, static_cast<size_t>(f.index.Size) + 1);
        httpClose(resp);
        if (rerr) {
            last = rerr;
            continue;
        }
        out.indexBytes += static_cast<int64_t>(body.size());
        if (f.fetched) f.fetched(static_cast<int64_t>(body.size()));
        if (static_cast<int64_t>(body.size()) != f.index.Size || !equalFold(sha256Hex(body.data(), body.size()), f.index.SHA256)) {
            last = newError("it is not the index the manifest names (size or SHA-256 differs)");
            continue;
        }
        auto [index, derr] = decodeChunkIndex(body);
        if (derr) return {{}, derr};  // signed and matching, yet wrong: no other copy can be better
        if (f.size > 0 && index.fileSize != static_cast<uint64_t>(f.size))
            return {{}, newError("chunk index: it describes " + std::to_string(index.fileSize) + " bytes, the manifest " +
                                 std::to_string(f.size))};
        return {std::move(index), {}};
    }
    return {{}, prefixError("chunk index: ", last)};
}

// The chunks of the copy at hand.
Result<std::vector<Chunk>> localChunks(const ChunkedFetch& f, const ChunkSizes& sizes) {
    auto [in, err] = openFile(f.local, OpenMode::Read);
    if (err) return {{}, err};
    return chunkStream([&](uint8_t* buf, size_t n) { return in.read(buf, n); }, sizes,
                       [&](uint64_t) { return !(f.cancel && f.cancel->load()); });
}

// The file being built: one handle, written at any offset by one thread at a time.
struct Target {
    File file;
    std::mutex m;
    int64_t built = 0;
    Error write(int64_t offset, const char* data, size_t size) {
        std::lock_guard lock(m);
        if (Error e = file.seek(offset)) return e;
        if (Error e = file.writeAll(data, size)) return e;
        built += static_cast<int64_t>(size);
        return {};
    }
};

// The new file from start to end: what the copy at hand holds is copied into it,
// what was fetched is read back from it, and every byte is hashed on the way,
// so the file is checked whole without reading it once more.
Error copyAndHash(const ChunkedFetch& f, const ChunkPlan& plan, Target& target, ChunkedOutcome& out,
                  uint8_t digest[32]) {
    auto [in, err] = openFile(f.local, OpenMode::Read, false);
    if (err) return err;
    auto [back, berr] = openFile(f.dest, OpenMode::Read, false);
    if (berr) return berr;
    Sha256 s;
    sha256Init(s);
    auto buf = std::make_unique<char[]>(kBuffer);
    // Hashes `length` bytes of `from` at `offset`, writing them to the new file at `to` unless negative.
    auto pass = [&](File& from, uint64_t offset, uint64_t length, int64_t to) -> Error {
        if (Error e = from.seek(static_cast<int64_t>(offset))) return e;
        for (uint64_t done = 0; done < length;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(kBuffer, length - done));
            auto [got, rerr] = from.read(buf.get(), want);
            if (rerr) return rerr;
            if (got == 0) return newError(from.path + " ended early");
            if (to >= 0)
                if (Error e = target.write(to + static_cast<int64_t>(done), buf.get(), got)) return e;
            sha256Update(s, buf.get(), got);
            done += got;
        }
        return {};
    };
    size_t c = 0, r = 0;
    uint64_t at = 0;
    while (c < plan.copies.size() || r < plan.fetches.size()) {
        if (r == plan.fetches.size() || (c < plan.copies.size() && plan.copies[c].to < plan.fetches[r].offset)) {
            const ChunkPlan::Copy& k = plan.copies[c++];
            if (k.to != at) return newError("the chunk plan leaves a gap at " + std::to_string(at));
            if (Error e = pass(in, k.from, k.length, static_cast<int64_t>(k.to))) return e;
            out.localBytes += static_cast<int64_t>(k.length);
            at += k.length;
        } else {
            const ChunkPlan::Range& k = plan.fetches[r++];
            if (k.offset != at) return newError("the chunk plan leaves a gap at " + std::to_string(at));
            if (Error e = pass(back, k.offset, k.length, -1)) return e;
            at += k.length;
        }
    }
    if (static_cast<int64_t>(at) != f.size) return newError("the file built from chunks has the wrong size");
    sha256Final(s, digest);
    return {};
}

// One range from one source into the file.
Error fetchRange(const ChunkedFetch& f, const std::string& url, const ChunkPlan::Range& r, Target& target,
                 std::atomic<int64_t>& fetched) {
    const int64_t from = static_cast<int64_t>(r.offset), to = static_cast<int64_t>(r.offset + r.length - 1);
    HttpRequest req = requestFor(url);
    // A range is small: one that has not arrived in this long is retried, not waited for.
    req.timeout = kRangeTimeoutBase + std::chrono::milliseconds(r.length / kRangeMinBytesPerMs);
    req.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
    auto [resp, err] = httpGet(req);
    if (err) return err;
    if (resp.status == 200) return errRangesIgnored;  // closed unread: the whole download follows
    if (resp.status != 206) return newError("range request returned " + resp.statusText);
    if (!rangeIs(resp.header("Content-Range"), from, to))
        return newError("range request returned " + quote(resp.header("Content-Range")) + " for bytes " +
                        std::to_string(from) + "-" + std::to_string(to));
    auto buf = std::make_unique<char[]>(kBuffer);
    uint64_t got = 0;
    // Reads stop once the range is in: the body then has nothing more to give.
    while (got < r.length) {
        if (f.cancel && f.cancel->load()) return newError("cancelled");
        auto [n, rerr] = httpRead(resp, buf.get(), static_cast<size_t>(std::min<uint64_t>(kBuffer, r.length - got)));
        if (rerr) return rerr;
        if (n == 0) break;
        if (Error e = target.write(from + static_cast<int64_t>(got), buf.get(), n)) return e;
        got += n;
        fetched += static_cast<int64_t>(n);
        if (f.fetched) f.fetched(static_cast<int64_t>(n));
    }
    if (got != r.length) return newError("range request ended after " + std::to_string(got) + " of " +
                                         std::to_string(r.length) + " bytes");
    return {};
}

// Every missing range, up to kChunkedRequestsAtOnce at once, each from the next
// source that serves it; the first failure stops the rest.
Error fetchRanges(const ChunkedFetch& f, const ChunkPlan& plan, Target& target, ChunkedOutcome& out) {
    const std::vector<size_t> sources = sourceOrder(f.fileURLs, f.first);
    if (sources.empty()) return newError("no source serves the file");
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> fetched{0};
    std::mutex m;
    Error first;
    auto work = [&] {
        for (size_t i; !stop && (i = next++) < plan.fetches.size();) {
            Error e;
            // Ranges take turns among the sources; a failed one moves on to the next,
            // and a lone source is asked once more.
            for (size_t t = 0; t < std::max<size_t>(2, sources.size()); ++t) {
                const std::string& url = f.fileURLs[sources[(i + t) % sources.size()]];
                e = fetchRange(f, url, plan.fetches[i], target, fetched);
                if (!e || errorIs(e, errRangesIgnored)) break;
            }
            if (e) {
                std::lock_guard lock(m);
                if (!first) first = e;
                stop = true;
                return;
            }
            if (chunkedTestHook) chunkedTestHook(target.built);
        }
    };
    std::vector<std::thread> threads;
    const size_t workers = std::min(kChunkedRequestsAtOnce, plan.fetches.size());
    for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    out.rangeBytes += fetched;
    out.requests += std::min(next.load(), plan.fetches.size());
    return first;
}

}  // namespace

Error fetchByChunks(const ChunkedFetch& f, ChunkedOutcome& out) {
    auto [index, ierr] = fetchIndex(f, out);
    if (ierr) return ierr;
    if (f.comparing) f.comparing();
    auto [local, lerr] = localChunks(f, chunkSizes(index.averageBits));
    if (lerr) return prefixError("reading " + f.local + ": ", lerr);
    const ChunkPlan plan = planChunks(index, local);
    if (plan.copyBytes == 0) return newError("the copy at hand shares no chunk with the new file");
    if (f.planned) f.planned(static_cast<int64_t>(plan.copyBytes));

    if (Error e = makeDirs(path::dir(f.dest))) return e;
    Target target;
    auto [file, oerr] = openFile(f.dest, OpenMode::WriteTruncate, false);
    if (oerr) return oerr;
    target.file = std::move(file);
    if (chunkedTestHook) chunkedTestHook(target.built);
    // The ranges first, so the file can then be completed and hashed in one pass.
    if (f.downloading) f.downloading();
    if (Error e = fetchRanges(f, plan, target, out)) return e;
    uint8_t digest[32];
    if (Error e = copyAndHash(f, plan, target, out, digest)) return e;
    if (Error e = target.file.close()) return e;
    if (chunkedTestHook) chunkedTestHook(target.built);
    if (!equalFold(hexDigest(digest), f.sha256)) return newError("the file built from chunks failed its SHA-256 check");
    return {};
}

}  // namespace vdl
