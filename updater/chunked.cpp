#include "updater/chunked.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "delta/blocks.h"
#include "delta/chunks.h"
#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/byteranges.h"
#include "updater/files.h"
#include "version.h"

namespace vdl {

const Error errRangesIgnored = newError("the server answered a range request with the whole file");
void (*chunkedTestHook)(int64_t builtBytes) = nullptr;

namespace {

constexpr size_t kBuffer = 256 * 1024;
constexpr size_t kGather = 1024 * 1024;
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

// The fetched ranges as they arrive, so that the file can be completed while
// the last of them are still on their way.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<char> in;  // per range of the plan
    bool failed = false;
    explicit Arrivals(size_t ranges) : in(ranges, 0) {}
    void arrived(size_t k) {
        {
            std::lock_guard lock(m);
            in[k] = 1;
        }
        cv.notify_all();
    }
    void fail() {
        {
            std::lock_guard lock(m);
            failed = true;
        }
        cv.notify_all();
    }
    // False when the fetch failed before range `k` was in.
    bool wait(size_t k) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return in[k] || failed; });
        return in[k];
    }
};

// The new file from start to end: what the copy at hand holds is copied into it,
// what was fetched is read back from it once it has arrived, and every byte is
// hashed on the way, so the file is checked whole without reading it once more.
// Mending (`built` is the copy at hand), what it holds already stands in place
// and is only read and hashed.
// (Hashing on a thread of its own was tried: on two cores, with the ranges
// arriving meanwhile, it made the build slower, docs/performance.md.)
Error copyAndHash(const ChunkedFetch& f, const std::string& built, bool mend, const ChunkPlan& plan, Target& target,
                  ChunkedOutcome& out, Arrivals& arrivals, uint8_t digest[32]) {
    auto [in, err] = openFile(f.local, OpenMode::Read, false);
    if (err) return err;
    auto [back, berr] = openFile(built, OpenMode::Read, false);
    if (berr) return berr;
    Sha256 s;
    sha256Init(s);
    // What the copy at hand gives is gathered in one buffer and written and hashed
    // a buffer at a time: a reordered file is tens of thousands of short pieces,
    // and a write and a seek for each cost more than the bytes themselves.
    auto gathered = std::make_unique<char[]>(kGather);
    size_t fill = 0;
    uint64_t gatheredAt = 0, inAt = UINT64_MAX;
    // Hashes `length` bytes of the new file at `offset` (fetched or mended, already
    // in it), through the gathering buffer, which is empty meanwhile.
    auto hashBack = [&](uint64_t offset, uint64_t length) -> Error {
        if (Error e = back.seek(static_cast<int64_t>(offset))) return e;
        for (uint64_t done = 0; done < length;) {
            if (f.cancel && f.cancel->load()) return newError("cancelled");
            size_t want = static_cast<size_t>(std::min<uint64_t>(kGather, length - done));
            if (Error e = back.readExactly(gathered.get(), want)) return e;
            sha256Update(s, gathered.get(), want);
            done += want;
        }
        return {};
    };
    auto flush = [&]() -> Error {
        if (fill == 0) return {};
        if (Error e = target.write(static_cast<int64_t>(gatheredAt), gathered.get(), fill)) return e;
        sha256Update(s, gathered.get(), fill);
        gatheredAt += fill;
        fill = 0;
        return {};
    };
    auto gather = [&](uint64_t from, uint64_t length) -> Error {
        while (length > 0) {
            if (fill == kGather)
                if (Error e = flush()) return e;
            if (f.cancel && f.cancel->load()) return newError("cancelled");
            if (from != inAt)
                if (Error e = in.seek(static_cast<int64_t>(from))) return e;
            size_t want = static_cast<size_t>(std::min<uint64_t>(kGather - fill, length));
            if (Error e = in.readExactly(gathered.get() + fill, want)) return e;
            fill += want;
            from += want;
            length -= want;
            inAt = from;
        }
        return {};
    };
    size_t c = 0, r = 0;
    uint64_t at = 0;
    while (c < plan.copies.size() || r < plan.fetches.size()) {
        if (r == plan.fetches.size() || (c < plan.copies.size() && plan.copies[c].to < plan.fetches[r].offset)) {
            const ChunkPlan::Copy& k = plan.copies[c++];
            if (k.to != at) return newError("the chunk plan leaves a gap at " + std::to_string(at));
            // Mending, every copy stands at its own offset (the caller made sure).
            if (Error e = mend ? hashBack(k.to, k.length) : gather(k.from, k.length)) return e;
            out.localBytes += static_cast<int64_t>(k.length);
            at += k.length;
        } else {
            const size_t index = r++;
            const ChunkPlan::Range& k = plan.fetches[index];
            if (k.offset != at) return newError("the chunk plan leaves a gap at " + std::to_string(at));
            if (Error e = flush()) return e;
            if (!arrivals.wait(index)) return newError("the ranges were not all fetched");
            if (Error e = hashBack(k.offset, k.length)) return e;
            at += k.length;
            gatheredAt = at;
        }
    }
    if (Error e = flush()) return e;
    if (static_cast<int64_t>(at) != f.size) return newError("the file built from chunks has the wrong size");
    sha256Final(s, digest);
    return {};
}

// One range from one source into the sink.
Error fetchRange(const ChunkedFetch& f, const std::string& url, const ChunkPlan::Range& r, const RangeSink& sink,
                 std::atomic<int64_t>& fetched, std::vector<char>& buf) {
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
    buf.resize(kBuffer);
    uint64_t got = 0;
    // Reads stop once the range is in: the body then has nothing more to give.
    while (got < r.length) {
        if (f.cancel && f.cancel->load()) return newError("cancelled");
        auto [n, rerr] = httpRead(resp, buf.data(), static_cast<size_t>(std::min<uint64_t>(kBuffer, r.length - got)));
        if (rerr) return rerr;
        if (n == 0) break;
        if (Error e = sink(from + static_cast<int64_t>(got), buf.data(), n)) return e;
        got += n;
        fetched += static_cast<int64_t>(n);
        if (f.fetched) f.fetched(static_cast<int64_t>(n));
    }
    if (got != r.length) return newError("range request ended after " + std::to_string(got) + " of " +
                                         std::to_string(r.length) + " bytes");
    return {};
}

// A server answered several ranges with something other than their parts.
const Error errNoMultipart = newError("the server does not answer several ranges at once");

// Several ranges in one request, answered as a multipart body. A server that
// answers them any other way gets errNoMultipart: ask it one range at a time.
Error fetchMany(const ChunkedFetch& f, const std::string& url, const ChunkPlan::Range* ranges, size_t count,
                const RangeSink& sink, std::atomic<int64_t>& fetched, std::vector<char>& buf) {
    HttpRequest req = requestFor(url);
    std::string value = "bytes=";
    std::map<uint64_t, uint64_t> wanted;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        value += (i ? "," : "") + std::to_string(ranges[i].offset) + "-" + std::to_string(ranges[i].offset + ranges[i].length - 1);
        wanted.emplace(ranges[i].offset, ranges[i].length);
        total += ranges[i].length;
    }
    req.timeout = kRangeTimeoutBase + std::chrono::milliseconds(total / kRangeMinBytesPerMs);
    req.headers.emplace_back("Range", value);
    auto [resp, err] = httpGet(req);
    if (err) return err;
    if (resp.status == 200) return errNoMultipart;  // closed unread
    if (resp.status != 206) return newError("range request returned " + resp.statusText);
    const std::string boundary = byteRangesBoundary(resp.header("Content-Type"));
    if (boundary.empty()) return errNoMultipart;
    ByteRangesReader reader = byteRangesReader(boundary, wanted);
    auto counted = [&](int64_t offset, const char* data, size_t size) -> Error {
        if (Error e = sink(offset, data, size)) return e;
        fetched += static_cast<int64_t>(size);
        if (f.fetched) f.fetched(static_cast<int64_t>(size));
        return {};
    };
    buf.resize(kBuffer);
    while (!reader.closed) {
        if (f.cancel && f.cancel->load()) return newError("cancelled");
        auto [n, rerr] = httpRead(resp, buf.data(), buf.size());
        if (rerr) return rerr;
        if (n == 0) break;
        if (Error e = byteRangesFeed(reader, buf.data(), n, counted)) return e;
    }
    return byteRangesEnd(reader);
}

// Ranges asked for in one request, where the server answers several at once.
constexpr size_t kRangesPerRequest = 64;

// Every range, up to kChunkedRequestsAtOnce requests at once, each from the next
// source that serves it (`urls`, one per source); the first failure stops the rest.
Error fetchRanges(const ChunkedFetch& f, const std::vector<std::string>& urls,
                  const std::vector<ChunkPlan::Range>& ranges, const RangeSink& sink, int64_t& fetchedBytes,
                  size_t& requests, const std::function<void(size_t)>& afterEach = {},
                  const std::atomic<bool>* abandon = nullptr) {
    const std::vector<size_t> sources = sourceOrder(urls, f.first);
    if (sources.empty()) return newError("no source serves the file");
    // Neighbouring ranges go together, as many as a request may ask for.
    const size_t groups = (ranges.size() + kRangesPerRequest - 1) / kRangesPerRequest;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false}, many{true};
    std::atomic<int64_t> fetched{0};
    std::atomic<size_t> sent{0};
    std::mutex m;
    Error first;
    // One group from one source: in one request while the server answers so,
    // else one range at a time.
    auto fetchGroup = [&](const std::string& url, size_t g, std::vector<char>& buf) -> Error {
        const size_t from = g * kRangesPerRequest, to = std::min(ranges.size(), from + kRangesPerRequest);
        if (to - from > 1 && many) {
            ++sent;
            // Refused before any part was read: from now on one range at a time.
            Error e = fetchMany(f, url, &ranges[from], to - from, sink, fetched, buf);
            if (!errorIs(e, errNoMultipart)) return e;
            many = false;
        }
        for (size_t i = from; i < to; ++i) {
            ++sent;
            if (Error e = fetchRange(f, url, ranges[i], sink, fetched, buf)) return e;
        }
        return {};
    };
    auto work = [&] {
        std::vector<char> buf;  // one per thread, for all its requests
        for (size_t i; !stop && !(abandon && abandon->load()) && (i = next++) < groups;) {
            Error e;
            // Groups take turns among the sources; a failed one moves on to the next,
            // and a lone source is asked once more.
            for (size_t t = 0; t < std::max<size_t>(2, sources.size()); ++t) {
                const std::string& url = urls[sources[(i + t) % sources.size()]];
                e = fetchGroup(url, i, buf);
                if (!e || errorIs(e, errRangesIgnored)) break;
            }
            if (e) {
                std::lock_guard lock(m);
                if (!first) first = e;
                stop = true;
                return;
            }
            if (afterEach)
                for (size_t k = i * kRangesPerRequest; k < std::min(ranges.size(), (i + 1) * kRangesPerRequest); ++k) afterEach(k);
        }
    };
    std::vector<std::thread> threads;
    const size_t workers = std::min(kChunkedRequestsAtOnce, groups);
    for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    fetchedBytes += fetched;
    requests += sent;
    return first;
}

// Gaps up to this size between wanted sums are fetched too: one request instead of two.
constexpr uint64_t kBlockRecordGap = 8 * 1024;

// Runs work(0) here and work(1) on a thread of its own (after work(0) where no
// thread can be started); the first failure, if any.
Error onTwoThreads(const std::function<Error(int)>& work) {
    Error second;
    std::thread t;
    try {
        t = std::thread([&] { second = work(1); });
    } catch (const std::system_error&) {
    }
    Error first = work(0);
    if (t.joinable())
        t.join();
    else if (!first)
        second = work(1);
    return first ? first : second;
}

// Reads of the copy at hand around the blocks being followed, one after another,
// forward or back: each read brings in a window around the block asked for, so
// most are served from memory.
struct LocalWindow {
    static constexpr uint64_t kWindow = 256 * 1024;
    File in;
    uint64_t size = 0;
    std::vector<uint8_t> window;
    uint64_t windowAt = 0;

    Error open(const std::string& path, uint64_t fileSize) {
        auto [file, err] = openFile(path, OpenMode::Read, false);
        if (err) return err;
        in = std::move(file);
        size = fileSize;
        return {};
    }
    Error readAt(uint64_t offset, uint8_t* buf, size_t n) {
        if (offset < windowAt || offset + n > windowAt + window.size()) {
            const uint64_t from = offset > kWindow / 2 ? offset - kWindow / 2 : 0;
            const uint64_t to = std::min<uint64_t>(size, std::max(from + kWindow, offset + n));
            window.resize(static_cast<size_t>(to - from));
            windowAt = from;
            if (Error e = in.seek(static_cast<int64_t>(from))) return e;
            if (Error e = in.readExactly(window.data(), window.size())) return e;
        }
        std::memcpy(buf, window.data() + (offset - windowAt), n);
        return {};
    }
};

// The chunk plan narrowed by the block file: the sums of the blocks under its
// fetches, those blocks looked for in the parts of the copy at hand that no chunk
// used, and the fetches cut down to the blocks found nowhere.
Result<ChunkPlan> narrowByBlocks(const ChunkedFetch& f, const ChunkPlan& plan, ChunkedOutcome& out) {
    const uint64_t fileBytes = static_cast<uint64_t>(f.index.BlocksSize);
    std::string head(kBlockFileHeaderSize, '\0');
    int64_t got = 0;
    auto intoHead = [&](int64_t offset, const char* data, size_t size) -> Error {
        std::memcpy(head.data() + offset, data, size);
        return {};
    };
    Error e = fetchRanges(f, f.blockURLs, {{0, kBlockFileHeaderSize}}, intoHead, got, out.requests);
    out.blockFileBytes += got;
    if (e) return {{}, e};
    auto [header, herr] = decodeBlockFileHeader(head, fileBytes);
    if (herr) return {{}, herr};
    if (header.fileSize != static_cast<uint64_t>(f.size) || !equalFold(header.fileSha256, f.sha256))
        return {{}, newError("block file: it describes another file")};

    // The wanted sums, as ranges of the block file laid end to end in memory.
    std::vector<ChunkPlan::Range> records;
    const std::vector<BlockSpan> spans = blocksUnder(plan, header.blockBits);
    for (const BlockSpan& s : spans) {
        const uint64_t from = kBlockFileHeaderSize + s.first * kBlockRecordSize;
        const uint64_t to = kBlockFileHeaderSize + s.end * kBlockRecordSize;
        if (to > fileBytes) return {{}, newError("block file: a fetch lies past its last block")};
        if (!records.empty() && records.back().offset + records.back().length + kBlockRecordGap >= from)
            records.back().length = to - records.back().offset;
        else
            records.push_back({from, to - from});
    }
    std::vector<uint64_t> placed;  // where each range begins in `sums`
    uint64_t total = 0;
    for (const ChunkPlan::Range& r : records) {
        placed.push_back(total);
        total += r.length;
    }
    std::string sums(static_cast<size_t>(total), '\0');
    auto intoSums = [&](int64_t offset, const char* data, size_t size) -> Error {
        const uint64_t at = static_cast<uint64_t>(offset);
        auto it = std::upper_bound(records.begin(), records.end(), at,
                                   [](uint64_t v, const ChunkPlan::Range& r) { return v < r.offset; });
        const size_t k = static_cast<size_t>(it - records.begin()) - 1;
        std::memcpy(sums.data() + placed[k] + (at - records[k].offset), data, size);
        return {};
    };
    got = 0;
    e = fetchRanges(f, f.blockURLs, records, intoSums, got, out.requests);
    out.blockFileBytes += got;
    if (e) return {{}, e};

    // Only the blocks under the fetches: the gaps read with them lie under chunks already at hand.
    std::vector<std::pair<uint64_t, BlockSum>> wanted;
    size_t k = 0;
    for (const BlockSpan& s : spans) {
        const uint64_t from = kBlockFileHeaderSize + s.first * kBlockRecordSize;
        while (records[k].offset + records[k].length <= from) ++k;
        const uint64_t at = placed[k] + (from - records[k].offset);
        std::vector<BlockSum> read = decodeBlockSums(
            std::string_view(sums).substr(static_cast<size_t>(at), static_cast<size_t>((s.end - s.first) * kBlockRecordSize)));
        for (size_t i = 0; i < read.size(); ++i) wanted.emplace_back(s.first + i, read[i]);
    }
    BlockFinder finder = makeBlockFinder(header.blockBits, header.fileSize, wanted);
    auto [probe, oerr] = openFile(f.local, OpenMode::Read, false);
    if (oerr) return {{}, oerr};
    auto [localSize, serr] = probe.size();
    if (serr) return {{}, serr};
    // Both steps run on two threads, each with a finder and a handle of its own,
    // each taking about half of the bytes.
    // First where the chunks around each fetch say the blocks lie.
    ChunkPlan halves[2];
    {
        uint64_t half = plan.fetchBytes / 2, sofar = 0;
        for (const ChunkPlan::Range& r : plan.fetches) {
            halves[sofar < half ? 0 : 1].fetches.push_back(r);
            sofar += r.length;
        }
        halves[0].copies = halves[1].copies = plan.copies;
    }
    BlockFinder followers[2] = {finder, finder};
    if (Error e = onTwoThreads([&](int i) -> Error {
            LocalWindow local;
            if (Error e = local.open(f.local, static_cast<uint64_t>(localSize))) return e;
            return blockFollow(followers[i], halves[i], static_cast<uint64_t>(localSize),
                               [&](uint64_t offset, uint8_t* buf, size_t n) { return local.readAt(offset, buf, n); });
        }))
        return {{}, e};
    for (const BlockFinder& done : followers) finder.found.insert(done.found.begin(), done.found.end());
    // Then the blocks still missing, at every offset of what no chunk and no
    // found block of the copy at hand is used for.
    std::vector<std::pair<uint64_t, BlockSum>> rest;
    for (const auto& w : wanted)
        if (!finder.found.count(w.first)) rest.push_back(w);
    BlockFinder scan = makeBlockFinder(header.blockBits, header.fileSize, rest);
    if (!scan.byWeak.empty()) {
        const ChunkPlan followed = refinePlan(plan, header.blockBits, header.fileSize, finder.found);
        const auto parts = halveRegions(unusedRegions(followed, static_cast<uint64_t>(localSize), header.blockBits), header.blockBits);
        BlockFinder scanners[2] = {scan, std::move(scan)};
        if (Error e = onTwoThreads([&](int i) -> Error {
                auto [in, err] = openFile(f.local, OpenMode::Read, false);
                if (err) return err;
                for (const ChunkPlan::Range& r : parts[i]) {
                    if (f.cancel && f.cancel->load()) return newError("cancelled");
                    if (Error e = in.seek(static_cast<int64_t>(r.offset))) return e;
                    if (Error e = blockScan(scanners[i], r.offset, r.length,
                                            [&](uint8_t* buf, size_t n) { return in.read(buf, n); }))
                        return e;
                }
                return {};
            }))
            return {{}, e};
        for (const BlockFinder& done : scanners) finder.found.insert(done.found.begin(), done.found.end());
    }
    return {refinePlan(plan, header.blockBits, header.fileSize, finder.found), {}};
}

}  // namespace

Error fetchByChunks(const ChunkedFetch& f, ChunkedOutcome& out) {
    auto [index, ierr] = fetchIndex(f, out);
    if (ierr) return ierr;
    if (f.comparing) f.comparing();
    auto [local, lerr] = localChunks(f, chunkSizes(index.averageBits));
    if (lerr) return prefixError("reading " + f.local + ": ", lerr);
    ChunkPlan plan = planChunks(index, local);
    // The block file only narrows what the chunks left to fetch: without it, or
    // when it cannot be used, the chunks alone decide (a server ignoring ranges
    // ends the build here, as it would below). A file with no chunk in common
    // is a new one: it comes whole, without reading the sums of all its blocks.
    if (plan.copyBytes > 0 && plan.fetchBytes > 0 && !f.blockURLs.empty() && f.index.BlocksSize > 0) {
        auto [finer, berr] = narrowByBlocks(f, plan, out);
        if (errorIs(berr, errRangesIgnored)) return berr;
        if (!berr) plan = std::move(finer);
    }
    if (plan.copyBytes == 0) return newError("the copy at hand shares no chunk with the new file");
    if (f.planned) f.planned(static_cast<int64_t>(plan.copyBytes));

    // A copy whose chunks all stay where they are is mended where it stands, when
    // it may be and is a file of its own; otherwise the new file is built beside it.
    Target target;
    bool mend = f.mendInPlace && std::all_of(plan.copies.begin(), plan.copies.end(),
                                             [](const ChunkPlan::Copy& k) { return k.from == k.to; });
    if (mend) {
        auto [file, perr] = openToPatch(f.local);
        if (perr) mend = false;
        else target.file = std::move(file);
    }
    if (!mend) {
        if (Error e = makeDirs(path::dir(f.dest))) return e;
        auto [file, oerr] = openFile(f.dest, OpenMode::WriteTruncate, false);
        if (oerr) return oerr;
        target.file = std::move(file);
    }
    out.mended = mend;
    const std::string& built = mend ? f.local : f.dest;
    if (chunkedTestHook) chunkedTestHook(target.built);
    // The ranges are fetched on a thread of their own while the file is completed
    // and hashed from its start in one pass, which waits at each range until it is in.
    if (f.downloading) f.downloading();
    auto intoFile = [&](int64_t offset, const char* data, size_t size) { return target.write(offset, data, size); };
    Arrivals arrivals(plan.fetches.size());
    auto arrived = [&](size_t k) {
        arrivals.arrived(k);
        if (chunkedTestHook) chunkedTestHook(target.built);
    };
    std::atomic<bool> abandon{false};
    int64_t rangeBytes = 0;
    size_t requests = 0;
    Error fetchError;
    auto fetchAll = [&] {
        fetchError = fetchRanges(f, f.fileURLs, plan.fetches, intoFile, rangeBytes, requests, arrived, &abandon);
        if (fetchError) arrivals.fail();
    };
    std::thread fetcher;
    try {
        fetcher = std::thread(fetchAll);
    } catch (const std::system_error&) {
        fetchAll();  // no second thread: every range first, then the rest
    }
    uint8_t digest[32];
    Error copyError = copyAndHash(f, built, mend, plan, target, out, arrivals, digest);
    if (copyError) abandon = true;
    if (fetcher.joinable()) fetcher.join();
    out.rangeBytes += rangeBytes;
    out.requests += requests;
    // A failed fetch decides what follows (a server ignoring ranges means the whole download).
    if (fetchError) return fetchError;
    if (copyError) return copyError;
    // A mended copy longer than the new file ends where the new file does.
    if (mend)
        if (Error e = target.file.setSize(f.size)) return e;
    if (Error e = target.file.close()) return e;
    if (chunkedTestHook) chunkedTestHook(target.built);
    if (!equalFold(hexDigest(digest), f.sha256)) return newError("the file built from chunks failed its SHA-256 check");
    return {};
}

}  // namespace vdl
