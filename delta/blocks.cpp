/*
 * Sums a file block by block, stores those sums in a compact binary form, and uses them to find
 * blocks of a new file inside an older local copy. On the writing side blockFeed and blockFinish
 * produce the sums that encodeBlockFile stores. On the reading side makeBlockFinder indexes the
 * wanted sums, and blockFollow and blockScan both record hits in the finder's `found` map.
 * blockFollow tries the offsets the plan's copies suggest, while blockScan rolls a window over
 * every offset of a region. refinePlan then turns the hits into copies and leaves the rest as
 * fetches.
 */
#include "delta/blocks.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "crypto/sha256.h"
#include "base/text.h"

namespace vdl {
namespace {

Error blockError(const std::string& text) { return newError("block file: " + text); }

// Where the rolling sum of a window lands in the finder's filter.
inline size_t filterBit(uint32_t weak, uint32_t shift) { return static_cast<uint32_t>(weak * 0x9E3779B1u) >> shift; }

struct Rolling {
    // Both sums may wrap at 32 bits: value() uses only their low 16, which come out the same as if
    // the sums were kept modulo 65536 throughout.
    uint32_t a = 0, b = 0;
    uint32_t value() const { return (a & 0xFFFF) | (b << 16); }
};

// The first byte weighs `size` and the last one 1. Bytes 1, 2, 3 give a = 6 and b = 3 * 1 + 2 * 2
// + 1 * 3 = 10, so the value is 0x000A0006.
Rolling rollingOf(const uint8_t* data, size_t size) {
    Rolling r;
    for (size_t i = 0; i < size; ++i) {
        r.a += data[i];
        r.b += static_cast<uint32_t>(size - i) * data[i];
    }
    return r;
}

// Appends a range, joined to the last one where they meet.
void addFetch(ChunkPlan& plan, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    if (!plan.fetches.empty() && plan.fetches.back().offset + plan.fetches.back().length == offset)
        plan.fetches.back().length += length;
    else
        plan.fetches.push_back({offset, length});
    plan.fetchBytes += length;
}

// Joins only when source and target both continue the last copy; a gap in either needs a new
// entry. Unlike addFetch it keeps no byte total, so refinePlan adds that up itself.
void addCopy(std::vector<ChunkPlan::Copy>& copies, uint64_t from, uint64_t to, uint64_t length) {
    if (length == 0) return;
    if (!copies.empty() && copies.back().from + copies.back().length == from &&
        copies.back().to + copies.back().length == to)
        copies.back().length += length;
    else
        copies.push_back({from, to, length});
}

}  // namespace

uint32_t blockWeakSum(const uint8_t* data, size_t size) { return rollingOf(data, size).value(); }

BlockSum blockSum(const uint8_t* data, size_t size) {
    BlockSum s;
    s.weak = blockWeakSum(data, size);
    Sha256 h;
    sha256Init(h);
    sha256Update(h, data, size);
    uint8_t digest[32];
    sha256Final(h, digest);
    std::memcpy(s.strong, digest, kBlockStrongSize);
    return s;
}

// Between calls `pending` holds less than one block. With 4096-byte blocks, pieces of 3000 and
// 6000 bytes give one block from 3000 + 1096 bytes, one straight from the second piece, and 808
// bytes left pending.
void blockFeed(BlockSummer& s, const uint8_t* data, size_t size) {
    const size_t block = size_t(1) << s.blockBits;
    if (!s.pending.empty()) {
        size_t take = std::min(size, block - s.pending.size());
        s.pending.insert(s.pending.end(), data, data + take);
        data += take;
        size -= take;
        // The whole piece went into `pending` and the block is still short, so there is nothing to
        // sum yet.
        if (s.pending.size() < block) return;
        s.sums.push_back(blockSum(s.pending.data(), block));
        s.pending.clear();
    }
    // Whole blocks are summed in the caller's memory, without a copy through `pending`.
    for (; size >= block; data += block, size -= block) s.sums.push_back(blockSum(data, block));
    s.pending.assign(data, data + size);
}

std::vector<BlockSum> blockFinish(BlockSummer& s) {
    if (!s.pending.empty()) s.sums.push_back(blockSum(s.pending.data(), s.pending.size()));
    s.pending.clear();
    // Moving the sums out leaves the summer empty, so its next stream starts again at block 0.
    return std::move(s.sums);
}

// The layout is magic at 0, version at 8, block bits at 12, file size at 16, SHA-256 at 24 and
// zeros from 56 to 64, then 12 bytes per block. decodeBlockFileHeader reads by these same offsets,
// so both must change together.
std::string encodeBlockFile(const BlockFileHeader& header, const std::vector<BlockSum>& sums) {
    std::string out(kBlockFileMagic, sizeof kBlockFileMagic);
    putLE(out, kBlockFileVersion, 4);
    putLE(out, header.blockBits, 4);
    putLE(out, header.fileSize, 8);
    // Takes hex digits of either case but does not check them; fileSha256 must be 64 hex digits.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < header.fileSha256.size() && i < 64; i += 2)
        out.push_back(static_cast<char>(nibble(header.fileSha256[i]) << 4 | nibble(header.fileSha256[i + 1])));
    // Zero-fills the reserved tail, which the decoder requires to be zero.
    out.resize(kBlockFileHeaderSize, '\0');
    out.reserve(kBlockFileHeaderSize + sums.size() * kBlockRecordSize);
    for (const BlockSum& s : sums) {
        putLE(out, s.weak, 4);
        out.append(reinterpret_cast<const char*>(s.strong), kBlockStrongSize);
    }
    return out;
}

Result<BlockFileHeader> decodeBlockFileHeader(std::string_view bytes, uint64_t fileBytes) {
    // The fixed offsets below all lie within these 64 bytes, so this check has to come first.
    if (bytes.size() < kBlockFileHeaderSize) return {{}, blockError("the header is cut short")};
    if (std::memcmp(bytes.data(), kBlockFileMagic, sizeof kBlockFileMagic) != 0)
        return {{}, blockError("not a block file")};
    const char* p = bytes.data();
    if (uint64_t version = getLE(p + 8, 4); version != kBlockFileVersion)
        return {{}, blockError("unknown version " + std::to_string(version))};
    BlockFileHeader h;
    h.blockBits = static_cast<uint32_t>(getLE(p + 12, 4));
    // The block bits serve as a shift count in blockFileBytes below, so they are bounded before
    // that.
    if (h.blockBits < kBlockBitsMin || h.blockBits > kBlockBitsMax)
        return {{}, blockError("impossible block size 2^" + std::to_string(h.blockBits))};
    h.fileSize = getLE(p + 16, 8);
    if (h.fileSize == 0 || h.fileSize > kChunkFileSizeMax)
        return {{}, blockError("impossible file size " + std::to_string(h.fileSize))};
    h.fileSha256 = hexDigest(reinterpret_cast<const uint8_t*>(p + 24));
    if (std::any_of(p + 56, p + kBlockFileHeaderSize, [](char c) { return c != 0; }))
        return {{}, blockError("unknown header fields")};
    // The record count must match exactly: 10000 bytes in 4096-byte blocks make 3 blocks, so the
    // block file must have 64 + 3 * 12 = 100 bytes.
    if (blockFileBytes(h.fileSize, h.blockBits) != fileBytes)
        return {{}, blockError(std::to_string(fileBytes) + " bytes cannot hold the sums of a file of " +
                               std::to_string(h.fileSize) + " bytes")};
    return {std::move(h), {}};
}

std::vector<BlockSum> decodeBlockSums(std::string_view records) {
    // The division rounds down, so an incomplete record at the end is not read.
    std::vector<BlockSum> out(records.size() / kBlockRecordSize);
    for (size_t i = 0; i < out.size(); ++i) {
        const char* p = records.data() + i * kBlockRecordSize;
        out[i].weak = static_cast<uint32_t>(getLE(p, 4));
        std::memcpy(out[i].strong, p + 4, kBlockStrongSize);
    }
    return out;
}

std::vector<BlockSpan> blocksUnder(const ChunkPlan& plan, uint32_t blockBits) {
    std::vector<BlockSpan> spans;
    for (const ChunkPlan::Range& r : plan.fetches) {
        if (r.length == 0) continue;
        // The end is one past the block of the range's last byte. With 4096-byte blocks, 200 bytes
        // at 4000 reach 4199 and give [0, 2). An empty range has no last byte, hence the skip
        // above.
        BlockSpan s{r.offset >> blockBits, ((r.offset + r.length - 1) >> blockBits) + 1};
        // Comparing with the last span alone is enough because the fetches come in ascending
        // order.
        if (!spans.empty() && spans.back().end >= s.first)
            spans.back().end = std::max(spans.back().end, s.end);
        else
            spans.push_back(s);
    }
    return spans;
}

std::vector<ChunkPlan::Range> unusedRegions(const ChunkPlan& plan, uint64_t localSize, uint32_t blockBits) {
    std::vector<std::pair<uint64_t, uint64_t>> used;  // [from, to) of the local file
    for (const ChunkPlan::Copy& c : plan.copies) used.emplace_back(c.from, c.from + c.length);
    // The gaps are found in local order, while a plan's copies follow the new file.
    std::sort(used.begin(), used.end());
    const uint64_t widen = (uint64_t(1) << blockBits) - 1;
    std::vector<ChunkPlan::Range> out;
    auto add = [&](uint64_t from, uint64_t to) {
        if (from >= to) return;
        // With 4096-byte blocks, a copy of [10000, 50000) in a local file of 60000 bytes leaves
        // [0, 14095) and [45905, 60000). The test keeps the unsigned subtraction from wrapping
        // near the start.
        from = from > widen ? from - widen : 0;
        to = std::min(localSize, to + widen);
        // Widening can make two regions overlap around a short copy; joining them avoids scanning
        // the same bytes twice.
        if (!out.empty() && out.back().offset + out.back().length >= from)
            out.back().length = std::max(out.back().offset + out.back().length, to) - out.back().offset;
        else
            out.push_back({from, to - from});
    };
    uint64_t at = 0;
    for (const auto& [from, to] : used) {
        add(at, std::min(from, localSize));
        // Copies may overlap or lie inside one another in the local file, so the position must
        // never step back.
        at = std::max(at, to);
    }
    add(at, localSize);
    return out;
}

BlockFinder makeBlockFinder(uint32_t blockBits, uint64_t fileSize,
                            const std::vector<std::pair<uint64_t, BlockSum>>& wanted) {
    BlockFinder f;
    f.blockBits = blockBits;
    const uint64_t block = uint64_t(1) << blockBits;
    for (const auto& [number, sum] : wanted) {
        // In a file of 10000 bytes, block 2 would end at 12288 and is skipped. A window has full
        // block length, so it could not match a shorter block's sum.
        if ((number + 1) * block > fileSize) continue;  // the short last block
        // A repeated block number keeps its first sum and gets no second entry in byWeak.
        if (!f.sums.emplace(number, sum).second) continue;
        f.byWeak.emplace_back(sum.weak, number);
    }
    std::sort(f.byWeak.begin(), f.byWeak.end());
    // About 64 bits per wanted block: few windows pass the filter by chance.
    uint32_t bits = 16;
    while (bits < 28 && (uint64_t(1) << bits) < f.byWeak.size() * 64) ++bits;
    // 10000 blocks ask for 640000 bits, rounded up to 2^20: 16384 words and a shift of 12. The cap
    // of 28 bits holds the filter to 32 MiB.
    f.filter.assign((size_t(1) << bits) / 64, 0);
    f.filterShift = 32 - bits;
    for (const auto& [weak, number] : f.byWeak) {
        size_t bit = filterBit(weak, f.filterShift);
        // Different sums can share a bit, so a set bit only means a possible match, while a clear
        // bit rules the window out.
        f.filter[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    return f;
}

// Writes to the finder's `buffer` and `found`, so scans running at the same time need a finder
// each.
Error blockScan(BlockFinder& finder, uint64_t offset, uint64_t length, const ChunkReader& read) {
    const size_t block = size_t(1) << finder.blockBits;
    if (finder.byWeak.empty() || length < block) return {};
    // The buffer is several blocks long, so the bytes kept by `ensure` are moved to the front only
    // now and then.
    const size_t capacity = std::max<size_t>(size_t(1) << 20, 4 * block);
    std::vector<uint8_t>& buf = finder.buffer;
    buf.resize(capacity);
    size_t have = 0, at = 0;  // bytes in `buf`; the window starts at `at`
    uint64_t left = length;   // bytes not yet read
    uint64_t base = offset;   // the local offset of buf[0]
    // Makes sure `need` bytes from the window's start are in the buffer; false at the region's end.
    auto ensure = [&](size_t need) -> Result<bool> {
        if (at + need <= have) return {true, {}};
        if (at > 0) {
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            // `base` grows by what `at` loses, so base + at still names the same local offset
            // after the move.
            base += at;
            at = 0;
        }
        while (have < need && left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - have, left));
            auto [got, err] = read(buf.data() + have, want);
            if (err) return {false, err};
            // `left` says the region has more bytes, so an empty read is an error and not the
            // normal end.
            if (got == 0) return {false, newError("the file ended early")};
            have += got;
            left -= got;
        }
        return {have >= need, {}};
    };
    auto [ready, err] = ensure(block);
    if (err) return err;
    if (!ready) return {};
    Rolling r = rollingOf(buf.data() + at, block);
    const uint32_t shift = finder.filterShift;
    const uint64_t* filter = finder.filter.data();
    // The window at `at` is the block whose sum was found there, or none.
    auto matchAt = [&](uint32_t weak) {
        bool matched = false;
        // Block number 0 sorts before any other with the same sum, so this lands on the first
        // candidate.
        auto it = std::lower_bound(finder.byWeak.begin(), finder.byWeak.end(), std::make_pair(weak, uint64_t(0)));
        if (it == finder.byWeak.end() || it->first != weak) return false;
        // SHA-256 runs only once the rolling sum is a wanted one, and once for all candidates that
        // share it.
        const BlockSum here = blockSum(buf.data() + at, block);
        for (; it != finder.byWeak.end() && it->first == weak; ++it) {
            if (std::memcmp(finder.sums[it->second].strong, here.strong, kBlockStrongSize) != 0) continue;
            // One window can satisfy several wanted blocks of equal content. emplace keeps the
            // first offset recorded for each block.
            finder.found.emplace(it->second, base + at);
            matched = true;
        }
        return matched;
    };
    for (;;) {
        // Rolls through what the buffer holds; most windows end at the filter.
        const uint8_t* p = buf.data();
        bool matched = false;
        for (const size_t last = have - block;; ++at) {
            const uint32_t weak = r.value();
            const size_t bit = filterBit(weak, shift);
            if ((filter[bit / 64] >> (bit % 64) & 1) && matchAt(weak)) {
                matched = true;
                break;
            }
            // Rolling on would read p[at + block], which lies past the buffered bytes; the code
            // after this loop reads more first.
            if (at == last) break;
            const uint32_t out = p[at], in = p[at + block];
            r.a += in - out;
            // Uses `a` after its update: every byte that stays gains one in weight, and the new
            // one enters with weight 1. Rolling 1, 2, 3 on to 2, 3, 4 gives a = 9 and b = 10 + 9 -
            // 3 * 1 = 16, the same as 3 * 2 + 2 * 3 + 4.
            r.b += r.a - static_cast<uint32_t>(block) * out;
        }
        if (matched) {
            // The next block may start right after this one.
            at += block;
            auto [more, merr] = ensure(block);
            if (merr) return merr;
            if (!more) return {};
            // The jump skipped a whole block without rolling, so the sum has to be built anew.
            r = rollingOf(buf.data() + at, block);
            continue;
        }
        // The window is the buffer's last: one byte more to roll on.
        auto [more, merr] = ensure(block + 1);
        if (merr) return merr;
        if (!more) return {};
        // `ensure` may have moved the window to the front of the buffer, so both bytes are indexed
        // only after it.
        const uint32_t out = buf[at], in = buf[at + block];
        r.a += in - out;
        r.b += r.a - static_cast<uint32_t>(block) * out;
        ++at;
    }
}

Error blockFollow(BlockFinder& finder, const ChunkPlan& plan, uint64_t localSize, const BlockReadAt& readAt) {
    const uint64_t block = uint64_t(1) << finder.blockBits;
    std::vector<uint8_t> buf(block);
    // Whether wanted block `number` lies at `local`; notes it when it does.
    auto at = [&](uint64_t number, int64_t local) -> Result<bool> {
        auto it = finder.sums.find(number);
        if (it == finder.sums.end() || local < 0 || static_cast<uint64_t>(local) + block > localSize) return {false, {}};
        // A block found earlier counts as a match without another read, so the walk goes on past
        // it.
        if (auto f = finder.found.find(number); f != finder.found.end()) return {true, {}};
        if (Error e = readAt(static_cast<uint64_t>(local), buf.data(), block)) return {false, e};
        const BlockSum here = blockSum(buf.data(), block);
        if (here.weak != it->second.weak || std::memcmp(here.strong, it->second.strong, kBlockStrongSize) != 0)
            return {false, {}};
        finder.found.emplace(number, static_cast<uint64_t>(local));
        return {true, {}};
    };
    // Never moves back: fetches and copies are both in the order of the new file, so a copy that
    // ends before this fetch cannot touch a later one.
    size_t c = 0;
    for (const ChunkPlan::Range& r : plan.fetches) {
        const uint64_t end = r.offset + r.length;
        while (c < plan.copies.size() && plan.copies[c].to + plan.copies[c].length < r.offset) ++c;
        const ChunkPlan::Copy* before = nullptr;
        const ChunkPlan::Copy* after = nullptr;
        for (size_t k = c; k < plan.copies.size() && plan.copies[k].to <= end; ++k) {
            // Only a copy that ends exactly where the fetch starts, or starts exactly where it
            // ends, tells where the neighbouring bytes lie.
            if (plan.copies[k].to + plan.copies[k].length == r.offset) before = &plan.copies[k];
            if (plan.copies[k].to == end) after = &plan.copies[k];
        }
        const uint64_t first = r.offset >> finder.blockBits, last = (end - 1) >> finder.blockBits;
        uint64_t forwardTo = first;  // blocks before it were found going forward
        if (before) {
            // New offset x lies at local offset x + shift.
            const int64_t shift = static_cast<int64_t>(before->from + before->length) - static_cast<int64_t>(r.offset);
            // If the copy before ends at new offset 10000 and local offset 9000, the shift is
            // -1000. Block 2 starts at 8192, ahead of the fetch, and is looked for at 7192. After
            // each match forwardTo names the next block not yet matched.
            for (uint64_t k = first; k <= last; ++k, forwardTo = k) {
                auto [ok, err] = at(k, static_cast<int64_t>(k * block) + shift);
                if (err) return err;
                if (!ok) break;
            }
        }
        if (after) {
            const int64_t shift = static_cast<int64_t>(after->from) - static_cast<int64_t>(end);
            // Runs from `last` down to forwardTo inclusive; testing before the decrement keeps the
            // unsigned counter from wrapping at 0.
            for (uint64_t k = last + 1; k-- > forwardTo;) {
                auto [ok, err] = at(k, static_cast<int64_t>(k * block) + shift);
                if (err) return err;
                if (!ok) break;
            }
        }
    }
    return {};
}

std::array<std::vector<ChunkPlan::Range>, 2> halveRegions(const std::vector<ChunkPlan::Range>& regions,
                                                         uint32_t blockBits) {
    const uint64_t block = uint64_t(1) << blockBits;
    uint64_t total = 0;
    for (const ChunkPlan::Range& r : regions) total += r.length;
    std::array<std::vector<ChunkPlan::Range>, 2> parts;
    const uint64_t half = total / 2;
    uint64_t sofar = 0;
    for (const ChunkPlan::Range& r : regions) {
        if (sofar >= half) {
            // A region shorter than two blocks is not cut and goes whole to the first part, even
            // where that takes it past half.
            parts[1].push_back(r);
        } else if (sofar + r.length <= half || r.length < 2 * block) {
            parts[0].push_back(r);
        } else {
            // Block positions before `cut` go to the first part, the rest to the second.
            const uint64_t cut = std::max(r.offset + (half - sofar), r.offset + block);
            // One region of 100000 bytes with 4096-byte blocks is cut at 50000: the first part
            // gets [0, 54095), the second [50000, 100000). The block at 49999 ends at 54095 and so
            // still fits the first part.
            parts[0].push_back({r.offset, std::min(r.length, cut - r.offset + block - 1)});
            if (cut < r.offset + r.length) parts[1].push_back({cut, r.offset + r.length - cut});
        }
        sofar += r.length;
    }
    return parts;
}

ChunkPlan refinePlan(const ChunkPlan& plan, uint32_t blockBits, uint64_t fileSize,
                     const std::unordered_map<uint64_t, uint64_t>& found) {
    ChunkPlan out;
    std::vector<ChunkPlan::Copy> copies;
    const uint64_t block = uint64_t(1) << blockBits;
    for (const ChunkPlan::Range& r : plan.fetches) {
        const uint64_t end = std::min(r.offset + r.length, fileSize);
        for (uint64_t at = r.offset; at < end;) {
            const uint64_t number = at >> blockBits, blockStart = number * block;
            // Each step stops at the next block edge or the fetch's end, so its bytes belong to a
            // single block.
            const uint64_t stop = std::min(end, blockStart + block);
            // A fetch may start inside a block. For [5000, 12000) with block 1 found at local
            // 20000, 3192 bytes are copied from 20904 to 5000, and [8192, 12000) stays a fetch if
            // block 2 was not found.
            if (auto it = found.find(number); it != found.end())
                addCopy(copies, it->second + (at - blockStart), at, stop - at);
            else
                addFetch(out, at, stop - at);
            at = stop;
        }
    }
    // Every copy in the order of the new file, neighbours joined.
    copies.insert(copies.end(), plan.copies.begin(), plan.copies.end());
    // addCopy compares with the last entry only, so neighbours join only once everything is sorted
    // by target.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.to < b.to; });
    for (const ChunkPlan::Copy& c : copies) {
        addCopy(out.copies, c.from, c.to, c.length);
        out.copyBytes += c.length;
    }
    return out;
}

}  // namespace vdl
