// The chunk index decoder: any bytes decode or fail cleanly with a message; an
// accepted index describes its file exactly (chunks in order, touching, within
// their sizes) and encodes back to the same bytes. The chunker's own output of
// the same bytes always decodes.
#include <cstdint>
#include <string>

#include "platform/chunks.h"
#include "tests/fuzz/check.h"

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
    return 0;
}
