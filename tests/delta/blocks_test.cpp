// The finer blocks under the chunks: a rolling sum that rolls, a block file
// decoder that refuses what does not fit, and plans narrowed by blocks found
// anywhere in the old file that still rebuild the new one exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "delta/blocks.h"
#include "crypto/sha256.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

std::string randomBytes(size_t n, uint32_t seed) { return test::pseudoRandomBytes(n, seed); }

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string blockFileOf(const std::string& content, uint32_t bits) {
    BlockSummer summer{bits};
    blockFeed(summer, bytesOf(content), content.size());
    return encodeBlockFile({bits, content.size(), sha256Hex(content.data(), content.size())}, blockFinish(summer));
}

// What a launcher does with a chunk plan and the whole block file at hand.
ChunkPlan narrowed(const std::string& oldFile, const std::string& newFile, uint32_t averageBits, uint32_t blockBits) {
    const ChunkSizes sizes = chunkSizes(averageBits);
    ChunkIndex wanted{averageBits, newFile.size(), chunkBytes(newFile, sizes)};
    ChunkPlan plan = planChunks(wanted, chunkBytes(oldFile, sizes));
    const std::string file = blockFileOf(newFile, blockBits);
    std::vector<BlockSum> all = decodeBlockSums(std::string_view(file).substr(kBlockFileHeaderSize));
    std::vector<std::pair<uint64_t, BlockSum>> want;
    for (const BlockSpan& s : blocksUnder(plan, blockBits))
        for (uint64_t k = s.first; k < s.end; ++k) want.emplace_back(k, all.at(k));
    BlockFinder finder = makeBlockFinder(blockBits, newFile.size(), want);
    for (const ChunkPlan::Range& r : unusedRegions(plan, oldFile.size(), blockBits)) {
        size_t pos = r.offset;
        Error e = blockScan(finder, r.offset, r.length, [&](uint8_t* buf, size_t n) -> Result<size_t> {
            size_t take = std::min<size_t>({n, 5000, oldFile.size() - pos});  // odd reads
            std::memcpy(buf, oldFile.data() + pos, take);
            pos += take;
            return {take, noError};
        });
        EXPECT_FALSE(e) << e.text();
    }
    return refinePlan(plan, blockBits, newFile.size(), finder.found);
}

// Applies a plan: the copies from the old file, the fetches from the new one.
std::string rebuilt(const ChunkPlan& plan, const std::string& oldFile, const std::string& newFile) {
    std::string built(newFile.size(), '\x55');
    uint64_t covered = 0, at = 0;
    size_t c = 0, r = 0;
    // In the order the launcher completes the file: no gap, no overlap.
    while (c < plan.copies.size() || r < plan.fetches.size()) {
        if (r == plan.fetches.size() || (c < plan.copies.size() && plan.copies[c].to < plan.fetches[r].offset)) {
            const auto& k = plan.copies[c++];
            EXPECT_EQ(k.to, at);
            std::memcpy(built.data() + k.to, oldFile.data() + k.from, k.length);
            at += k.length;
        } else {
            const auto& k = plan.fetches[r++];
            EXPECT_EQ(k.offset, at);
            std::memcpy(built.data() + k.offset, newFile.data() + k.offset, k.length);
            at += k.length;
        }
        covered = at;
    }
    EXPECT_EQ(covered, newFile.size());
    EXPECT_EQ(plan.copyBytes + plan.fetchBytes, newFile.size());
    return built;
}

TEST(Blocks, RollingSumRollsAndFileRoundTrips) {
    std::string data = randomBytes(100000, 1);
    const size_t block = 4096;
    uint32_t direct = blockWeakSum(bytesOf(data) + 777, block);
    EXPECT_EQ(blockSum(bytesOf(data) + 777, block).weak, direct);
    // Fed in pieces of any size, the sums are those of the bytes in memory.
    BlockSummer a{12}, b{12};
    blockFeed(a, bytesOf(data), data.size());
    for (size_t at = 0; at < data.size(); at += 333) blockFeed(b, bytesOf(data) + at, std::min<size_t>(333, data.size() - at));
    std::vector<BlockSum> sa = blockFinish(a), sb = blockFinish(b);
    ASSERT_EQ(sa.size(), blockCount(data.size(), 12));
    ASSERT_EQ(sb.size(), sa.size());
    for (size_t i = 0; i < sa.size(); ++i) EXPECT_EQ(std::memcmp(&sa[i].strong, &sb[i].strong, kBlockStrongSize), 0);
    EXPECT_EQ(sa.back().weak, blockWeakSum(bytesOf(data) + (sa.size() - 1) * block, data.size() % block));

    const std::string sha = sha256Hex(data.data(), data.size());
    const std::string file = encodeBlockFile({12, data.size(), sha}, sa);
    ASSERT_EQ(file.size(), blockFileBytes(data.size(), 12));
    auto [h, err] = decodeBlockFileHeader(file, file.size());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(h.blockBits, 12u);
    EXPECT_EQ(h.fileSize, data.size());
    EXPECT_EQ(h.fileSha256, sha);
    std::vector<BlockSum> back = decodeBlockSums(std::string_view(file).substr(kBlockFileHeaderSize));
    ASSERT_EQ(back.size(), sa.size());
    EXPECT_EQ(back[5].weak, sa[5].weak);

    struct Lie {
        const char* name;
        size_t at;  // byte changed in the header; npos: the size named is one record short
        char to;
    } lies[] = {{"magic", 0, 'X'},           {"version", 8, 2},     {"block size too small", 12, 9},
                {"block size too large", 12, 17}, {"another file size", 19, 1}, {"unknown field", 60, 1},
                {"a size that does not fit", std::string::npos, 0}};
    for (const Lie& l : lies) {
        SCOPED_TRACE(l.name);
        std::string bad = file;
        uint64_t named = bad.size();
        if (l.at == std::string::npos)
            named -= kBlockRecordSize;
        else
            bad[l.at] = l.to;
        auto [lied, lerr] = decodeBlockFileHeader(bad, named);
        EXPECT_TRUE(lerr);
        EXPECT_NE(lerr.text().find("block file: "), std::string::npos) << lerr.text();
    }
    EXPECT_TRUE(decodeBlockFileHeader(std::string_view(file).substr(0, 40), file.size()).err);
}

// The finer blocks cut what the chunks fetch where edits are scattered or
// blocks reordered, and the narrowed plan still rebuilds the new file exactly.
TEST(Blocks, NarrowedPlansFetchLessAndRebuildTheFile) {
    const std::string base = randomBytes(6 << 20, 2);
    std::mt19937 rng(3);
    std::string scattered = base;
    for (int i = 0; i < 12; ++i) {
        size_t at = rng() % (scattered.size() - 20000);
        std::string fresh = randomBytes(20000, 100 + i);
        scattered.replace(at, fresh.size(), fresh);
    }
    // An archive of packed blocks of 8 to 100 KiB, rebuilt in another order.
    std::vector<std::string> parts;
    for (size_t at = 0; at < base.size();) {
        size_t n = std::min<size_t>(base.size() - at, 8192 + rng() % (92 * 1024));
        parts.push_back(base.substr(at, n));
        at += n;
    }
    std::string packed;
    for (const auto& p : parts) packed += p;
    std::shuffle(parts.begin(), parts.end(), rng);
    std::string shuffled;
    for (const auto& p : parts) shuffled += p;
    std::string flipped = base;
    flipped[4000000] ^= 1;

    struct Case {
        const char* name;
        const std::string& oldFile;
        const std::string& newFile;
        double atMost;  // of what the chunks alone fetch
    } cases[] = {
        {"scattered 20 KB regions", base, scattered, 0.6},
        {"packed blocks reordered", packed, shuffled, 0.35},
        {"one flipped byte", flipped, base, 0.26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkSizes sizes = chunkSizes(16);
        ChunkPlan coarse = planChunks({16, c.newFile.size(), chunkBytes(c.newFile, sizes)}, chunkBytes(c.oldFile, sizes));
        ChunkPlan fine = narrowed(c.oldFile, c.newFile, 16, 12);
        EXPECT_EQ(rebuilt(fine, c.oldFile, c.newFile), c.newFile);
        EXPECT_GT(coarse.fetchBytes, 0u);
        EXPECT_LE(fine.fetchBytes, coarse.fetchBytes * c.atMost) << fine.fetchBytes << " of " << coarse.fetchBytes;
        for (size_t i = 1; i < fine.copies.size(); ++i) EXPECT_LT(fine.copies[i - 1].to, fine.copies[i].to);
    }
    // A file whose last block is short: it is always fetched, never looked for.
    std::string shortTail = base.substr(0, base.size() - 1000);
    std::string tailChanged = shortTail;
    tailChanged[tailChanged.size() - 10] ^= 1;
    ChunkPlan tail = narrowed(shortTail, tailChanged, 16, 12);
    EXPECT_EQ(rebuilt(tail, shortTail, tailChanged), tailChanged);
    EXPECT_EQ(tail.fetchBytes, (tailChanged.size() % 4096));
}

TEST(Blocks, UnusedRegionsAreWidenedAndJoined) {
    ChunkPlan plan;
    plan.copies = {{0, 0, 100000}, {120000, 100000, 50000}, {170000, 150000, 10000}, {300000, 160000, 5000}};
    const uint64_t w = 4095;
    std::vector<ChunkPlan::Range> got = unusedRegions(plan, 400000, 12);
    // [100000,120000) and [180000,300000) and [305000,400000), each widened; the last two meet.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].offset, 100000 - w);
    EXPECT_EQ(got[0].length, 20000 + 2 * w);
    EXPECT_EQ(got[1].offset, 180000 - w);
    EXPECT_EQ(got[1].offset + got[1].length, 400000u);
    EXPECT_TRUE(unusedRegions({{{0, 0, 400000}}, {}, 400000, 0}, 400000, 12).empty());
}

// Two scans at once: every block position of the regions lies whole in exactly
// one of the two parts, and the parts hold about half of the bytes each.
TEST(Blocks, HalvedRegionsSeeEveryBlockPositionOnce) {
    const uint32_t bits = 10;
    const uint64_t block = 1024;
    std::mt19937_64 rng(27);
    for (int round = 0; round < 200; ++round) {
        std::vector<ChunkPlan::Range> regions;
        uint64_t at = rng() % 3000, total = 0;
        for (size_t n = 1 + rng() % 4; n > 0; --n) {
            // From shorter than a block to many blocks.
            const uint64_t length = 1 + rng() % (round % 2 ? 40000 : 3000);
            regions.push_back({at, length});
            total += length;
            at += length + 1 + rng() % 5000;
        }
        // Block positions as intervals [first, last + 1): disjoint, and together
        // those of the regions, once the neighbours that meet are joined.
        auto positions = [&](std::vector<ChunkPlan::Range> rs) {
            std::sort(rs.begin(), rs.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
            std::vector<std::pair<uint64_t, uint64_t>> out;
            for (const ChunkPlan::Range& r : rs) {
                if (r.length < block) continue;
                const uint64_t from = r.offset, to = r.offset + r.length - block + 1;
                if (!out.empty()) EXPECT_GE(from, out.back().second) << "a position in both parts";
                if (!out.empty() && out.back().second == from)
                    out.back().second = to;
                else
                    out.emplace_back(from, to);
            }
            return out;
        };
        const auto parts = halveRegions(regions, bits);
        std::vector<ChunkPlan::Range> both = parts[0];
        both.insert(both.end(), parts[1].begin(), parts[1].end());
        ASSERT_EQ(positions(both), positions(regions)) << "round " << round;
        uint64_t first = 0;
        for (const ChunkPlan::Range& r : parts[0]) first += r.length;
        // A region too short to cut, or the overlap of a cut one, is all the imbalance.
        EXPECT_LE(first, total / 2 + 2 * block) << "round " << round;
    }
}

}  // namespace
}  // namespace vdl
