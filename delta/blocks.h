#pragma once
// The finer level below the chunks: a large file cut into fixed-size blocks,
// each with a rolling sum and a strong one (the rsync way), in a block file
// served beside the chunk index. A launcher fetches only the sums of the blocks
// under the chunks it lacks, looks for those blocks at every offset of the parts
// of its own copy that no chunk used, and fetches only what it still lacks. A
// changed region or a moved block boundary then costs about one block instead
// of one or two whole chunks. Free of Windows headers, like the chunks.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delta/chunks.h"
#include "base/error.h"

namespace vdl {

inline constexpr uint32_t kBlockBitsMin = 10;      // 1 KiB
inline constexpr uint32_t kBlockBitsMax = 16;      // 64 KiB
inline constexpr uint32_t kBlockBitsDefault = 12;  // 4 KiB (docs/performance.md says why)
inline constexpr size_t kBlockStrongSize = 8;      // the first 8 bytes of the block's SHA-256
inline constexpr char kBlockFileMagic[8] = {'V', 'D', 'L', 'B', 'L', 'O', 'C', 'K'};
inline constexpr uint32_t kBlockFileVersion = 1;
inline constexpr size_t kBlockFileHeaderSize = 64;
inline constexpr size_t kBlockRecordSize = 12;

struct BlockSum {
    uint32_t weak = 0;
    uint8_t strong[kBlockStrongSize] = {};
};

// What a block file describes: the file's size and SHA-256 (lowercase hex), so
// that one made for another file is refused before any sum is used.
struct BlockFileHeader {
    uint32_t blockBits = kBlockBitsDefault;
    uint64_t fileSize = 0;
    std::string fileSha256;
};

inline uint64_t blockCount(uint64_t fileSize, uint32_t blockBits) {
    return (fileSize + (uint64_t(1) << blockBits) - 1) >> blockBits;
}
inline uint64_t blockFileBytes(uint64_t fileSize, uint32_t blockBits) {
    return kBlockFileHeaderSize + blockCount(fileSize, blockBits) * kBlockRecordSize;
}

// The rolling sum of a block: two 16-bit sums (of the bytes, and of the bytes
// weighted by their distance from the end), so one byte in and one out update it.
uint32_t blockWeakSum(const uint8_t* data, size_t size);
BlockSum blockSum(const uint8_t* data, size_t size);

// Sums a stream handed over in pieces of any size, block by block.
struct BlockSummer {
    uint32_t blockBits = kBlockBitsDefault;
    std::vector<uint8_t> pending;
    std::vector<BlockSum> sums;
};
void blockFeed(BlockSummer& s, const uint8_t* data, size_t size);
// Sums what is left (a last, shorter block): every block's sum.
std::vector<BlockSum> blockFinish(BlockSummer& s);

// Header (magic, version, block bits, file size, file SHA-256), then per block
// its rolling sum and strong sum; little-endian.
std::string encodeBlockFile(const BlockFileHeader& header, const std::vector<BlockSum>& sums);
// Reads the header of a block file of `fileBytes` bytes in all, refusing an
// unknown version, impossible block sizes and a size that does not fit the file.
Result<BlockFileHeader> decodeBlockFileHeader(std::string_view bytes, uint64_t fileBytes);
// Reads whole records (a multiple of kBlockRecordSize bytes).
std::vector<BlockSum> decodeBlockSums(std::string_view records);

// Block numbers [first, end).
struct BlockSpan {
    uint64_t first = 0, end = 0;
};
// The blocks a plan's fetches touch, in order, neighbours joined.
std::vector<BlockSpan> blocksUnder(const ChunkPlan& plan, uint32_t blockBits);
// The parts of the local file of `localSize` bytes that no copy of the plan
// reads, each widened by a block less one byte on both sides (a block may lie
// across their edge), joined where they meet.
std::vector<ChunkPlan::Range> unusedRegions(const ChunkPlan& plan, uint64_t localSize, uint32_t blockBits);

// The regions in two parts of about the same bytes, for two scans at once. A
// region cut in two keeps a block less one byte in both parts, so that every
// block position of the regions lies whole in exactly one part.
std::array<std::vector<ChunkPlan::Range>, 2> halveRegions(const std::vector<ChunkPlan::Range>& regions,
                                                         uint32_t blockBits);
// Looks for wanted blocks at every offset of local bytes.
struct BlockFinder {
    uint32_t blockBits = kBlockBitsDefault;
    std::vector<std::pair<uint32_t, uint64_t>> byWeak;  // (rolling sum, block number), sorted
    std::unordered_map<uint64_t, BlockSum> sums;        // by block number
    std::vector<uint64_t> filter;                       // a bit per hash of a rolling sum
    uint32_t filterShift = 0;
    std::unordered_map<uint64_t, uint64_t> found;       // block number -> offset in the local file
    std::vector<uint8_t> buffer;                        // kept between scans: fresh pages cost a fault each
};
// A finder for these blocks of a file of `fileSize` bytes; a last block shorter
// than the rest is left out (it is fetched).
BlockFinder makeBlockFinder(uint32_t blockBits, uint64_t fileSize,
                            const std::vector<std::pair<uint64_t, BlockSum>>& wanted);
// Scans `length` bytes of the local file from `offset`, read in order by `read`.
Error blockScan(BlockFinder& finder, uint64_t offset, uint64_t length, const ChunkReader& read);
// Reads exactly `size` bytes of the local file at `offset`.
using BlockReadAt = std::function<Error(uint64_t offset, uint8_t* buffer, size_t size)>;
// Finds wanted blocks where the chunks around each fetch say they lie: a changed
// region or a moved boundary leaves the bytes before it where the chunk before
// it was found, and those after it where the chunk after it was. Each fetch is
// followed forward from the copy before it and back from the copy after it,
// block by block, as long as the blocks match: one sum per block, no rolling.
Error blockFollow(BlockFinder& finder, const ChunkPlan& plan, uint64_t localSize, const BlockReadAt& readAt);

// The plan with each fetch narrowed to the bytes of the blocks not found; what
// a found block covers is copied from where it lies in the local file.
ChunkPlan refinePlan(const ChunkPlan& plan, uint32_t blockBits, uint64_t fileSize,
                     const std::unordered_map<uint64_t, uint64_t>& found);

}  // namespace vdl
