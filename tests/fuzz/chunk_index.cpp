// The chunk index decoder: any bytes decode or fail cleanly with a message; an
// accepted index describes its file exactly (chunks in order, touching, within
// their sizes) and encodes back to the same bytes. The chunker's own output of
// the same bytes always decodes. The block file's header decoder likewise; and
// a plan narrowed by the blocks of the same bytes still covers them exactly.
// The same bytes as a multipart answer: only bytes of ranges asked for reach
// the file, each byte at most once, and a body accepted brought every range.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "delta/blocks.h"
#include "delta/chunks.h"
#include "crypto/sha256.h"
#include "tests/fuzz/check.h"
#include "net/byteranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view raw = fuzz::asText(data, size);
    auto [index, err] = decodeChunkIndex(raw);
    if (err) {
        FUZZ_CHECK(!err.text().empty() && index.chunks.empty(), raw, err.text());
    } else {
        ChunkSizes sizes = chunkSizes(index.averageBits);
        uint64_t end = 0;
        for (size_t i = 0; i < index.chunks.size(); ++i) {
            const Chunk& c = index.chunks[i];
            FUZZ_CHECK(c.offset == end && c.length > 0 && c.length <= sizes.maxSize, raw, std::to_string(i));
            FUZZ_CHECK(c.length >= sizes.minSize || i + 1 == index.chunks.size(), raw, std::to_string(i));
            end += c.length;
        }
        FUZZ_CHECK(end == index.fileSize, raw, std::to_string(end));
        FUZZ_CHECK(encodeChunkIndex(index) == raw, raw, "encoded differently");
    }
    // The same bytes as a file: its own index decodes, and a plan against itself fetches nothing.
    ChunkSizes small = chunkSizes(kChunkAverageBitsMin);
    ChunkIndex own{small.averageBits, size, chunkBytes(raw, small)};
    auto [back, berr] = decodeChunkIndex(encodeChunkIndex(own));
    FUZZ_CHECK(!berr, raw, berr.text());
    ChunkPlan plan = planChunks(back, own.chunks);
    FUZZ_CHECK(plan.fetchBytes == 0 && plan.copyBytes == size, raw, "a plan against itself fetched");

    // As a block file: a header that decodes names a file its records fit, and
    // encodes back to the same bytes.
    auto [header, herr] = decodeBlockFileHeader(raw, size);
    if (herr) {
        FUZZ_CHECK(!herr.text().empty(), raw, "an error without a message");
    } else {
        FUZZ_CHECK(header.fileSize > 0 && blockFileBytes(header.fileSize, header.blockBits) == size, raw,
                   std::to_string(header.fileSize));
        std::vector<BlockSum> sums = decodeBlockSums(raw.substr(kBlockFileHeaderSize));
        FUZZ_CHECK(encodeBlockFile(header, sums) == raw, raw, "encoded differently");
    }
    // The same bytes fetched whole, narrowed by their own blocks found in the
    // bytes themselves: the plan still covers every byte once, in order.
    if (size > 0) {
        const uint32_t bits = kBlockBitsMin;
        BlockSummer summer{bits};
        blockFeed(summer, data, size);
        std::vector<BlockSum> all = blockFinish(summer);
        ChunkPlan whole;
        whole.fetches.push_back({0, size});
        whole.fetchBytes = size;
        std::vector<std::pair<uint64_t, BlockSum>> wanted;
        for (uint64_t k = 0; k < all.size(); ++k) wanted.emplace_back(k, all[k]);
        BlockFinder finder = makeBlockFinder(bits, size, wanted);
        size_t pos = 0;
        Error e = blockScan(finder, 0, size, [&](uint8_t* buf, size_t n) -> Result<size_t> {
            size_t take = std::min<size_t>({n, 777, size - pos});
            std::memcpy(buf, data + pos, take);
            pos += take;
            return {take, {}};
        });
        FUZZ_CHECK(!e, raw, e.text());
        ChunkPlan fine = refinePlan(whole, bits, size, finder.found);
        FUZZ_CHECK(fine.copyBytes + fine.fetchBytes == size, raw, "the narrowed plan lost bytes");
        std::string built(size, '\0');
        uint64_t at = 0;
        size_t c = 0, r = 0;
        while (c < fine.copies.size() || r < fine.fetches.size()) {
            bool copy = r == fine.fetches.size() || (c < fine.copies.size() && fine.copies[c].to < fine.fetches[r].offset);
            uint64_t to = copy ? fine.copies[c].to : fine.fetches[r].offset;
            uint64_t length = copy ? fine.copies[c].length : fine.fetches[r].length;
            uint64_t from = copy ? fine.copies[c].from : to;
            FUZZ_CHECK(to == at && from + length <= size, raw, "a gap, an overlap or a copy past the end");
            std::memcpy(built.data() + to, raw.data() + from, length);
            at += length;
            copy ? ++c : ++r;
        }
        FUZZ_CHECK(at == size && sha256Hex(built.data(), built.size()) == sha256Hex(raw.data(), raw.size()), raw,
                   "the narrowed plan builds other bytes");
    }
    {
        const std::map<uint64_t, uint64_t> asked{{0, 1}, {5, 3}, {100, 40}};
        ByteRangesReader reader = byteRangesReader("B", asked);
        std::map<uint64_t, uint64_t> seen;  // byte offset -> times
        Error e;
        for (size_t at = 0; at < size && !e; at += 13) {
            e = byteRangesFeed(reader, reinterpret_cast<const char*>(data) + at, std::min<size_t>(13, size - at),
                               [&](int64_t offset, const char*, size_t n) -> Error {
                                   for (size_t i = 0; i < n; ++i) ++seen[static_cast<uint64_t>(offset) + i];
                                   return {};
                               });
        }
        for (const auto& [offset, times] : seen) {
            auto it = asked.upper_bound(offset);
            FUZZ_CHECK(it != asked.begin() && offset < std::prev(it)->first + std::prev(it)->second && times == 1, raw,
                       "a byte outside the ranges asked for, or twice: " + std::to_string(offset));
        }
        if (!e && !byteRangesEnd(reader)) FUZZ_CHECK(seen.size() == 44, raw, "accepted without every range");
    }
    return 0;
}
