#pragma once
// Content-defined chunks of a large file and their index: a gear-hash chunker
// with normalised chunking (boundaries follow the bytes, so an insertion moves
// no boundary beyond the next one or two), a compact binary index with a strict
// decoder, and the plan that rebuilds a file from the chunks already at hand
// plus the byte ranges that must be fetched. Free of Windows headers: the
// operator tool and the launcher share it, and it fuzzes natively.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

// Sizes of chunks: the average is a power of two; the minimum a quarter of it,
// the maximum four times it. Only the last chunk of a file may be shorter than
// the minimum.
struct ChunkSizes {
    uint32_t averageBits = 0;
    uint32_t minSize = 0, averageSize = 0, maxSize = 0;
};
inline constexpr uint32_t kChunkAverageBitsMin = 12;  // 4 KiB
inline constexpr uint32_t kChunkAverageBitsMax = 20;  // 1 MiB
// What the operator tool writes (64 KiB; docs/performance.md says why).
inline constexpr uint32_t kChunkAverageBitsDefault = 16;
// Sizes for an average of 2^bits bytes; bits within the limits above.
ChunkSizes chunkSizes(uint32_t averageBits);

inline constexpr size_t kChunkDigestSize = 16;  // the first 16 bytes of the chunk's SHA-256

struct Chunk {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t digest[kChunkDigestSize] = {};
};

// Where the next boundary falls in `data` (the bytes from the start of a chunk):
// the length of the chunk. `size` must reach maxSize unless the file ends within
// it; then a chunk shorter than the rest may still be cut.
size_t chunkCut(const uint8_t* data, size_t size, const ChunkSizes& sizes);

// Reads up to `size` bytes into `buffer`; returns how many (0: the end).
using ChunkReader = std::function<Result<size_t>(uint8_t* buffer, size_t size)>;
// Called after each chunk with the bytes done so far (for progress); returning
// false stops the work with an error.
using ChunkProgress = std::function<bool(uint64_t done)>;
// Every chunk of a stream, in order, with its digest.
Result<std::vector<Chunk>> chunkStream(const ChunkReader& read, const ChunkSizes& sizes,
                                       const ChunkProgress& progress = {});
// Chunks a stream handed over in pieces of any size (a file read from start to end).
struct ChunkFeeder {
    ChunkSizes sizes;
    std::vector<uint8_t> pending;  // bytes not yet in a chunk
    uint64_t offset = 0;           // where `pending` begins
    std::vector<Chunk> chunks;
};
void chunkFeed(ChunkFeeder& f, const uint8_t* data, size_t size);
// Cuts what is left: every chunk of the stream.
std::vector<Chunk> chunkFinish(ChunkFeeder& f);
// Every chunk of bytes held in memory.
std::vector<Chunk> chunkBytes(std::string_view bytes, const ChunkSizes& sizes);
// The digest a chunk of these bytes carries.
void chunkDigest(const void* data, size_t size, uint8_t out[kChunkDigestSize]);

// The index of one file: its size, the chunker's sizes and every chunk.
struct ChunkIndex {
    uint32_t averageBits = kChunkAverageBitsDefault;
    uint64_t fileSize = 0;
    std::vector<Chunk> chunks;
};
inline constexpr char kChunkIndexMagic[8] = {'V', 'D', 'L', 'C', 'H', 'N', 'K', 'S'};
inline constexpr uint32_t kChunkIndexVersion = 1;
inline constexpr size_t kChunkIndexHeaderSize = 32;
inline constexpr size_t kChunkIndexRecordSize = 28;
inline constexpr uint64_t kChunkFileSizeMax = uint64_t(1) << 48;
// The largest index a launcher fetches (a 2 GiB file in 4 KiB chunks, an 80 GiB one in 64 KiB chunks).
inline constexpr size_t kChunkIndexMaxBytes = size_t(32) << 20;
// Bytes of an index of `chunks` chunks.
inline uint64_t chunkIndexBytes(uint64_t chunks) { return kChunkIndexHeaderSize + chunks * kChunkIndexRecordSize; }

// The index's bytes: header (magic, version, average bits, file size, chunk
// count), then per chunk its offset, length and digest; little-endian.
std::string encodeChunkIndex(const ChunkIndex& index);
// Reads an index, refusing any that does not describe one file exactly: chunks
// out of order, overlapping, with gaps, out of range or of impossible sizes;
// a cut or overlong body; an unknown version.
Result<ChunkIndex> decodeChunkIndex(std::string_view bytes);

// How to build a file described by `wanted` from a local file's chunks.
struct ChunkPlan {
    struct Copy {
        uint64_t from = 0;  // offset in the local file
        uint64_t to = 0;    // offset in the new file
        uint64_t length = 0;
    };
    struct Range {
        uint64_t offset = 0;  // in the new file (and the server's)
        uint64_t length = 0;
    };
    std::vector<Copy> copies;    // neighbours joined where both files run on together
    std::vector<Range> fetches;  // missing chunks, adjacent ones joined, in order
    uint64_t copyBytes = 0, fetchBytes = 0;
};
// The plan for `wanted` given the chunks of the local file (found by digest and
// length; the whole file is checked after it is built).
ChunkPlan planChunks(const ChunkIndex& wanted, const std::vector<Chunk>& local);

}  // namespace vdl
