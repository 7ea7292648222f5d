#include "delta/chunks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "crypto/sha256.h"

namespace vdl {
namespace {

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed seed).
// Changing one moves every boundary, so published indexes would no longer match.
constexpr std::array<uint64_t, 256> makeGear() {
    std::array<uint64_t, 256> table{};
    uint64_t x = 0x5644'4C43'484E'4B53ull;  // "VDLCHNKS"
    for (auto& word : table) {
        x += 0x9E37'79B9'7F4A'7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        word = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// A mask of the top `bits` bits: the gear hash mixes a byte into the high bits
// for 64 bytes, into the low ones only briefly.
constexpr uint64_t topBits(uint32_t bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

Error indexError(const std::string& text) { return newError("chunk index: " + text); }

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

ChunkSizes chunkSizes(uint32_t averageBits) {
    ChunkSizes s;
    s.averageBits = averageBits;
    s.averageSize = 1u << averageBits;
    s.minSize = s.averageSize / 4;
    s.maxSize = s.averageSize * 4;
    return s;
}

size_t chunkCut(const uint8_t* data, size_t size, const ChunkSizes& sizes) {
    if (size <= sizes.minSize) return size;
    const size_t limit = std::min<size_t>(size, sizes.maxSize);
    const size_t normal = std::min<size_t>(limit, sizes.averageSize);
    // Normalised chunking: a harder test before the average, an easier one
    // after, so chunk sizes gather close to the average.
    const uint64_t hard = topBits(sizes.averageBits + 2);
    const uint64_t easy = topBits(sizes.averageBits - 2);
    uint64_t h = 0;
    size_t i = sizes.minSize;
    for (; i < normal; ++i) {
        h = (h << 1) + kGear[data[i]];
        if (!(h & hard)) return i + 1;
    }
    for (; i < limit; ++i) {
        h = (h << 1) + kGear[data[i]];
        if (!(h & easy)) return i + 1;
    }
    return limit;
}

void chunkDigest(const void* data, size_t size, uint8_t out[kChunkDigestSize]) {
    Sha256 s;
    sha256Init(s);
    sha256Update(s, data, size);
    uint8_t full[32];
    sha256Final(s, full);
    std::memcpy(out, full, kChunkDigestSize);
}

namespace {

// One buffer of a stream: its bytes, the chunks cut in it and the digests still
// to compute, which the cutting thread and a hashing thread share.
struct Segment {
    std::vector<uint8_t> buf;
    size_t have = 0;    // bytes in `buf`
    size_t cutEnd = 0;  // bytes of `buf` cut into chunks; the rest goes on to the next buffer
    std::vector<Chunk> chunks;
    std::vector<size_t> at;  // where each chunk begins in `buf`
    std::atomic<size_t> next{0}, done{0};
    int users = 0;  // hashing threads inside it (under the lock)
};

// Computes digests of `s` until none is left to take.
void hashSegment(Segment& s, std::mutex& m, std::condition_variable& cv) {
    for (size_t i; (i = s.next++) < s.chunks.size();) {
        chunkDigest(s.buf.data() + s.at[i], s.chunks[i].length, s.chunks[i].digest);
        if (++s.done == s.chunks.size()) {
            std::lock_guard lock(m);
            cv.notify_all();
        }
    }
}

}  // namespace

// The cutting is sequential (each cut depends on the one before), the digests are
// not: while this thread reads and cuts one buffer, a second thread computes the
// digests of the buffer before, and this thread joins in once it has cut.
Result<std::vector<Chunk>> chunkStream(const ChunkReader& read, const ChunkSizes& sizes,
                                       const ChunkProgress& progress) {
    const size_t bufSize = std::max<size_t>(size_t(8) << 20, size_t(sizes.maxSize) * 2);
    Segment segs[2];
    for (Segment& s : segs) s.buf.resize(bufSize);
    std::mutex m;
    std::condition_variable cv;
    std::deque<Segment*> queue;  // handed over for hashing, oldest first
    bool stop = false;

    struct Helper {
        std::thread thread;
        std::mutex& m;
        std::condition_variable& cv;
        bool& stop;
        ~Helper() {
            if (!thread.joinable()) return;
            {
                std::lock_guard lock(m);
                stop = true;
            }
            cv.notify_all();
            thread.join();
        }
    } helper{{}, m, cv, stop};
    // Without a second core, or a thread to be had, this thread computes every digest.
    if (std::thread::hardware_concurrency() > 1) {
        try {
            helper.thread = std::thread([&] {
                std::unique_lock lock(m);
                for (;;) {
                    cv.wait(lock, [&] { return stop || !queue.empty(); });
                    if (stop) return;
                    Segment* s = queue.front();
                    ++s->users;
                    lock.unlock();
                    hashSegment(*s, m, cv);
                    lock.lock();
                    --s->users;
                    if (!queue.empty() && queue.front() == s) queue.pop_front();
                    cv.notify_all();
                }
            });
        } catch (const std::system_error&) {
        }
    }

    std::vector<Chunk> chunks;
    std::deque<Segment*> pending;  // cut, digests not yet collected, in stream order
    auto collect = [&] {
        Segment& s = *pending.front();
        pending.pop_front();
        hashSegment(s, m, cv);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return s.done == s.chunks.size() && s.users == 0; });
        if (!queue.empty() && queue.front() == &s) queue.pop_front();
        lock.unlock();
        chunks.insert(chunks.end(), s.chunks.begin(), s.chunks.end());
    };

    Segment* prev = nullptr;
    uint64_t offset = 0;
    bool eof = false;
    for (size_t k = 0; !eof; ++k) {
        Segment& s = segs[k % 2];
        if (!pending.empty() && pending.front() == &s) collect();
        // What the previous buffer left uncut begins this one, so a cut never
        // depends on where a buffer or a read ended.
        s.have = 0;
        if (prev) {
            s.have = prev->have - prev->cutEnd;
            std::memcpy(s.buf.data(), prev->buf.data() + prev->cutEnd, s.have);
        }
        while (!eof && s.have < s.buf.size()) {
            auto [got, err] = read(s.buf.data() + s.have, s.buf.size() - s.have);
            if (err) return {{}, err};
            if (got == 0) eof = true;
            s.have += got;
        }
        s.chunks.clear();
        s.at.clear();
        size_t pos = 0;
        while (pos < s.have && (eof || s.have - pos >= sizes.maxSize)) {
            Chunk c;
            c.offset = offset;
            c.length = static_cast<uint32_t>(chunkCut(s.buf.data() + pos, s.have - pos, sizes));
            s.chunks.push_back(c);
            s.at.push_back(pos);
            pos += c.length;
            offset += c.length;
            if (progress && !progress(offset)) return {{}, newError("stopped")};
        }
        s.cutEnd = pos;
        prev = &s;
        if (s.chunks.empty()) continue;
        s.next = 0;
        s.done = 0;
        pending.push_back(&s);
        {
            std::lock_guard lock(m);
            queue.push_back(&s);
        }
        cv.notify_all();
    }
    while (!pending.empty()) collect();
    return {std::move(chunks), noError};
}

namespace {

// Cuts chunks from `f.pending` while at least `keep` bytes remain after the cut point search.
void cutPending(ChunkFeeder& f, size_t keep) {
    size_t pos = 0;
    while (f.pending.size() - pos > 0 && f.pending.size() - pos >= keep) {
        Chunk c;
        c.offset = f.offset;
        c.length = static_cast<uint32_t>(chunkCut(f.pending.data() + pos, f.pending.size() - pos, f.sizes));
        chunkDigest(f.pending.data() + pos, c.length, c.digest);
        f.chunks.push_back(c);
        pos += c.length;
        f.offset += c.length;
    }
    f.pending.erase(f.pending.begin(), f.pending.begin() + static_cast<ptrdiff_t>(pos));
}

}  // namespace

void chunkFeed(ChunkFeeder& f, const uint8_t* data, size_t size) {
    f.pending.insert(f.pending.end(), data, data + size);
    // A cut looks at most maxSize bytes ahead, so with that many in hand it is final.
    cutPending(f, f.sizes.maxSize);
}

std::vector<Chunk> chunkFinish(ChunkFeeder& f) {
    cutPending(f, 1);
    return std::move(f.chunks);
}

std::vector<Chunk> chunkBytes(std::string_view bytes, const ChunkSizes& sizes) {
    std::vector<Chunk> chunks;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t pos = 0; pos < bytes.size();) {
        Chunk c;
        c.offset = pos;
        c.length = static_cast<uint32_t>(chunkCut(p + pos, bytes.size() - pos, sizes));
        chunkDigest(p + pos, c.length, c.digest);
        chunks.push_back(c);
        pos += c.length;
    }
    return chunks;
}

std::string encodeChunkIndex(const ChunkIndex& index) {
    std::string out;
    out.reserve(chunkIndexBytes(index.chunks.size()));
    out.append(kChunkIndexMagic, sizeof kChunkIndexMagic);
    putLE(out, kChunkIndexVersion, 4);
    putLE(out, index.averageBits, 4);
    putLE(out, index.fileSize, 8);
    putLE(out, index.chunks.size(), 8);
    for (const Chunk& c : index.chunks) {
        putLE(out, c.offset, 8);
        putLE(out, c.length, 4);
        out.append(reinterpret_cast<const char*>(c.digest), kChunkDigestSize);
    }
    return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view bytes) {
    if (bytes.size() < kChunkIndexHeaderSize)
        return {{}, indexError("cut short: " + num(bytes.size()) + " bytes, shorter than its header")};
    if (std::memcmp(bytes.data(), kChunkIndexMagic, sizeof kChunkIndexMagic) != 0)
        return {{}, indexError("not a chunk index (its first bytes are wrong)")};
    const char* p = bytes.data() + sizeof kChunkIndexMagic;
    uint32_t version = static_cast<uint32_t>(getLE(p, 4));
    if (version != kChunkIndexVersion) return {{}, indexError("version " + num(version) + " is not supported")};
    ChunkIndex index;
    index.averageBits = static_cast<uint32_t>(getLE(p + 4, 4));
    if (index.averageBits < kChunkAverageBitsMin || index.averageBits > kChunkAverageBitsMax)
        return {{}, indexError("an average chunk size of 2^" + num(index.averageBits) + " bytes is out of range")};
    index.fileSize = getLE(p + 8, 8);
    if (index.fileSize > kChunkFileSizeMax)
        return {{}, indexError("a file of " + num(index.fileSize) + " bytes is larger than any it may describe")};
    uint64_t count = getLE(p + 16, 8);
    const ChunkSizes sizes = chunkSizes(index.averageBits);
    // Every chunk but the last holds at least the minimum and none more than the maximum.
    uint64_t fewest = (index.fileSize + sizes.maxSize - 1) / sizes.maxSize;
    uint64_t most = index.fileSize / sizes.minSize + 1;
    if (index.fileSize == 0) most = 0;
    if (count < fewest || count > most)
        return {{}, indexError(num(count) + " chunks cannot make a file of " + num(index.fileSize) + " bytes")};
    uint64_t body = bytes.size() - kChunkIndexHeaderSize;
    if (body / kChunkIndexRecordSize < count)
        return {{}, indexError("cut short: " + num(count) + " chunks need " + num(chunkIndexBytes(count)) +
                               " bytes, it has " + num(bytes.size()))};
    if (body != count * kChunkIndexRecordSize)
        return {{}, indexError(num(body - count * kChunkIndexRecordSize) + " bytes follow its last chunk")};
    index.chunks.resize(count);
    uint64_t end = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const char* r = bytes.data() + kChunkIndexHeaderSize + i * kChunkIndexRecordSize;
        Chunk& c = index.chunks[i];
        c.offset = getLE(r, 8);
        c.length = static_cast<uint32_t>(getLE(r + 8, 4));
        std::memcpy(c.digest, r + 12, kChunkDigestSize);
        std::string which = "chunk " + num(i) + " (offset " + num(c.offset) + ")";
        if (i > 0 && c.offset < index.chunks[i - 1].offset)
            return {{}, indexError(which + " comes before the chunk listed ahead of it")};
        if (c.offset < end) return {{}, indexError(which + " overlaps the chunk before it")};
        if (c.offset > end) return {{}, indexError(which + " leaves a gap after byte " + num(end))};
        if (c.length == 0) return {{}, indexError(which + " is empty")};
        if (c.length > sizes.maxSize)
            return {{}, indexError(which + " is longer than the largest chunk (" + num(sizes.maxSize) + " bytes)")};
        if (c.length > index.fileSize - c.offset)
            return {{}, indexError(which + " runs past the end of the file (" + num(index.fileSize) + " bytes)")};
        if (c.length < sizes.minSize && i + 1 < count)
            return {{}, indexError(which + " is shorter than the smallest chunk (" + num(sizes.minSize) + " bytes)")};
        end = c.offset + c.length;
    }
    if (end != index.fileSize)
        return {{}, indexError("its chunks end at byte " + num(end) + ", the file at " + num(index.fileSize))};
    return {std::move(index), noError};
}

ChunkPlan planChunks(const ChunkIndex& wanted, const std::vector<Chunk>& local) {
    // The local chunks by digest and length; the first of equal ones wins.
    std::vector<const Chunk*> byDigest;
    byDigest.reserve(local.size());
    for (const Chunk& c : local) byDigest.push_back(&c);
    auto less = [](const Chunk* a, const Chunk* b) {
        int d = std::memcmp(a->digest, b->digest, kChunkDigestSize);
        return d != 0 ? d < 0 : a->length < b->length;
    };
    std::stable_sort(byDigest.begin(), byDigest.end(), less);

    ChunkPlan plan;
    for (const Chunk& w : wanted.chunks) {
        auto it = std::lower_bound(byDigest.begin(), byDigest.end(), &w, less);
        if (it != byDigest.end() && !less(&w, *it)) {
            const Chunk& have = **it;
            if (!plan.copies.empty() && plan.copies.back().from + plan.copies.back().length == have.offset &&
                plan.copies.back().to + plan.copies.back().length == w.offset)
                plan.copies.back().length += w.length;
            else
                plan.copies.push_back({have.offset, w.offset, w.length});
            plan.copyBytes += w.length;
        } else {
            if (!plan.fetches.empty() && plan.fetches.back().offset + plan.fetches.back().length == w.offset)
                plan.fetches.back().length += w.length;
            else
                plan.fetches.push_back({w.offset, w.length});
            plan.fetchBytes += w.length;
        }
    }
    return plan;
}

}  // namespace vdl
