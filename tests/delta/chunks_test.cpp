// Content-defined chunks: boundaries that follow the bytes, an index decoder
// that refuses every lie, and the plan that fetches only what is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "delta/chunks.h"

namespace vdl {
namespace {

// Bytes that compress about as badly as an archive's packed blocks.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return s;
}

const ChunkSizes kSizes = chunkSizes(14);  // 16 KiB: many chunks in a small fixture

TEST(Chunks, CoverTheFileWithinTheirSizesWhateverTheReads) {
    // Past two of the stream's 8 MiB buffers, so chunks are cut in one while the
    // digests of the one before are computed.
    std::string data = randomBytes(19 << 20, 1);
    std::vector<Chunk> whole = chunkBytes(data, kSizes);
    ASSERT_GT(whole.size(), 100u);
    uint64_t end = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].offset, end);
        EXPECT_LE(whole[i].length, kSizes.maxSize);
        if (i + 1 < whole.size()) EXPECT_GE(whole[i].length, kSizes.minSize);
        end += whole[i].length;
    }
    EXPECT_EQ(end, data.size());
    // The average lands near the chosen one.
    double average = double(data.size()) / whole.size();
    EXPECT_GT(average, kSizes.averageSize * 0.7);
    EXPECT_LT(average, kSizes.averageSize * 1.5);

    // Reads of odd sizes give the same chunks as the bytes in memory.
    for (size_t step : {size_t(1) << 20, size_t(7777), size_t(3)}) {
        SCOPED_TRACE(step);
        size_t pos = 0;
        uint64_t lastProgress = 0;
        auto [streamed, err] = chunkStream(
            [&](uint8_t* buf, size_t n) -> Result<size_t> {
                size_t take = std::min({n, step, data.size() - pos});
                std::memcpy(buf, data.data() + pos, take);
                pos += take;
                return {take, noError};
            },
            kSizes, [&](uint64_t done) { lastProgress = done; return true; });
        ASSERT_FALSE(err) << err.text();
        ASSERT_EQ(streamed.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(streamed[i].offset, whole[i].offset);
            EXPECT_EQ(streamed[i].length, whole[i].length);
            EXPECT_EQ(std::memcmp(streamed[i].digest, whole[i].digest, kChunkDigestSize), 0);
        }
        EXPECT_EQ(lastProgress, data.size());
    }
}

TEST(Chunks, OnlyChunksNearAnEditChange) {
    const std::string base = randomBytes(4 << 20, 2);
    ChunkIndex old{kSizes.averageBits, base.size(), chunkBytes(base, kSizes)};
    struct Edit {
        const char* name;
        size_t at, removed, inserted;
    };
    const Edit edits[] = {
        {"one byte inserted in the middle", 2 << 20, 0, 1},
        {"1 MiB inserted in the middle", 2 << 20, 0, 1 << 20},
        {"100 bytes deleted", 1 << 20, 100, 0},
        {"64 KiB overwritten", 3 << 20, 65536, 65536},
        {"one byte overwritten", 777777, 1, 1},
        {"16 bytes inserted at the start", 0, 0, 16},
        {"the last 1000 bytes cut", (4 << 20) - 1000, 1000, 0},
        {"4 KiB appended", 4 << 20, 0, 4096},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        std::string changed = base.substr(0, e.at) + randomBytes(e.inserted, 99) + base.substr(e.at + e.removed);
        ChunkIndex wanted{kSizes.averageBits, changed.size(), chunkBytes(changed, kSizes)};
        // A chunk that starts well after the edit, or ends well before it, is one the old file had.
        const uint64_t editEnd = e.at + e.inserted;
        for (const Chunk& c : wanted.chunks) {
            bool far = c.offset + c.length + kSizes.maxSize <= e.at || c.offset >= editEnd + 2 * kSizes.maxSize;
            if (!far) continue;
            ChunkPlan one = planChunks({kSizes.averageBits, c.offset + c.length, {c}}, old.chunks);
            EXPECT_EQ(one.fetchBytes, 0u) << "chunk at " << c.offset << " changed";
        }
        // What is fetched is the edit and a few chunks around it, in at most two ranges.
        ChunkPlan plan = planChunks(wanted, old.chunks);
        EXPECT_GE(plan.fetchBytes, e.inserted);
        EXPECT_LE(plan.fetchBytes, e.inserted + 3 * kSizes.maxSize);
        EXPECT_LE(plan.fetches.size(), 2u);
        EXPECT_EQ(plan.fetchBytes + plan.copyBytes, changed.size());
    }
}

TEST(Chunks, PlanJoinsNeighboursAndRebuildsTheFile) {
    // Old: A B C D E; new: A X C D Y B: X and Y are fetched, C D copied as one run.
    std::string parts[6];
    for (int i = 0; i < 6; ++i) parts[i] = randomBytes(8 * kSizes.averageSize, 10 + i);
    std::string oldFile = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
    std::string newFile = parts[0] + parts[5] + parts[2] + parts[3] + "Y" + parts[1];
    auto oldChunks = chunkBytes(oldFile, kSizes);
    ChunkIndex wanted{kSizes.averageBits, newFile.size(), chunkBytes(newFile, kSizes)};
    ChunkPlan plan = planChunks(wanted, oldChunks);
    std::string built(newFile.size(), '\0');
    uint64_t covered = 0;
    for (const auto& c : plan.copies) {
        std::memcpy(built.data() + c.to, oldFile.data() + c.from, c.length);
        covered += c.length;
    }
    for (size_t i = 0; i < plan.fetches.size(); ++i) {
        const auto& r = plan.fetches[i];
        if (i > 0) EXPECT_LT(plan.fetches[i - 1].offset + plan.fetches[i - 1].length, r.offset);  // joined
        std::memcpy(built.data() + r.offset, newFile.data() + r.offset, r.length);
        covered += r.length;
    }
    EXPECT_EQ(covered, newFile.size());
    EXPECT_EQ(built, newFile);
    EXPECT_LT(plan.fetchBytes, newFile.size() / 2);
    for (size_t i = 1; i < plan.copies.size(); ++i) {
        const auto& a = plan.copies[i - 1];
        const auto& b = plan.copies[i];
        EXPECT_FALSE(a.from + a.length == b.from && a.to + a.length == b.to) << "copies left unjoined";
    }
}

TEST(ChunkIndex, RoundTripsAndRefusesLies) {
    const std::string data = randomBytes(400000, 3);
    ChunkIndex index{kSizes.averageBits, data.size(), chunkBytes(data, kSizes)};
    ASSERT_GE(index.chunks.size(), 4u);
    const std::string good = encodeChunkIndex(index);
    ASSERT_EQ(good.size(), chunkIndexBytes(index.chunks.size()));
    {
        auto [back, err] = decodeChunkIndex(good);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(back.fileSize, index.fileSize);
        EXPECT_EQ(back.averageBits, index.averageBits);
        ASSERT_EQ(back.chunks.size(), index.chunks.size());
        EXPECT_EQ(encodeChunkIndex(back), good);
    }
    {
        auto [empty, err] = decodeChunkIndex(encodeChunkIndex({kSizes.averageBits, 0, {}}));
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(empty.chunks.empty());
    }

    auto with = [&](auto change) {
        ChunkIndex copy = index;
        change(copy);
        return encodeChunkIndex(copy);
    };
    auto patched = [&](size_t at, std::string_view bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "chunk index: cut short: 0 bytes, shorter than its header"},
        {"another file", patched(0, "PK\3\4"), "chunk index: not a chunk index (its first bytes are wrong)"},
        {"a later version", patched(8, std::string("\2\0\0\0", 4)), "chunk index: version 2 is not supported"},
        {"chunks of 2^40 bytes", patched(12, std::string("\50\0\0\0", 4)),
         "chunk index: an average chunk size of 2^40 bytes is out of range"},
        {"cut short", good.substr(0, good.size() - 1),
         "chunk index: cut short: " + std::to_string(index.chunks.size()) + " chunks need " +
             std::to_string(good.size()) + " bytes, it has " + std::to_string(good.size() - 1)},
        {"bytes after the last chunk", good + "x", "chunk index: 1 bytes follow its last chunk"},
        {"a count the size cannot hold", with([](ChunkIndex& c) { c.chunks.resize(1); }),
         "chunk index: 1 chunks cannot make a file of 400000 bytes"},
        {"a huge file", with([](ChunkIndex& c) { c.fileSize = ~0ull; }), "is larger than any it may describe"},
        {"a chunk listed again", with([](ChunkIndex& c) { c.chunks[2] = c.chunks[0]; }),
         "chunk index: chunk 2 (offset 0) comes before the chunk listed ahead of it"},
        {"overlapping chunks", with([](ChunkIndex& c) { c.chunks[2].offset -= 1; }),
         "chunk index: chunk 2 (offset " + std::to_string(index.chunks[2].offset - 1) +
             ") overlaps the chunk before it"},
        {"a gap", with([](ChunkIndex& c) { c.chunks[2].offset += 1; }), "leaves a gap after byte"},
        {"an empty chunk", with([](ChunkIndex& c) { c.chunks[1].length = 0; }),
         "chunk index: chunk 1 (offset " + std::to_string(index.chunks[1].offset) + ") is empty"},
        {"a chunk over the maximum", with([](ChunkIndex& c) {
             c.chunks.resize(2);
             c.chunks[1].length = kSizes.maxSize + 1;
             c.fileSize = c.chunks[1].offset + c.chunks[1].length;
         }), "is longer than the largest chunk (65536 bytes)"},
        {"a small chunk before the last", with([](ChunkIndex& c) {
             c.chunks.resize(2);
             c.chunks[0].length = 100;
             c.chunks[1].offset = 100;
             c.fileSize = 100 + c.chunks[1].length;
         }), "chunk 0 (offset 0) is shorter than the smallest chunk (4096 bytes)"},
        {"a chunk past the end", with([](ChunkIndex& c) { c.fileSize -= 1; }), "runs past the end of the file"},
        {"a file longer than its chunks", with([](ChunkIndex& c) { c.fileSize += 1; }),
         "chunk index: its chunks end at byte 400000, the file at 400001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [got, err] = decodeChunkIndex(c.bytes);
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
        EXPECT_TRUE(got.chunks.empty());
    }
}

}  // namespace
}  // namespace vdl
