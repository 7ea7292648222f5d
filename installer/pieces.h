#pragma once
// A large file may be fetched over several connections at once, each taking a
// range of it. Every range keeps a partial file of its own that grows from the
// range's first byte, so a partial file never has a hole and a resume asks only
// for the bytes after its length, exactly as for a whole file: the first range
// lives in the file's usual partial file, each further one in "<partial>.<offset>",
// named by the offset of its first byte. Once every range is complete, they are
// appended to the first in order, each removed only after it was appended.
// Pure: what is on disk in, what to do out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdl {

struct PieceFile {
    int64_t offset = 0;  // of its first byte in the file
    int64_t length = 0;  // bytes it holds
};

struct PiecePlan {
    struct Range {
        int64_t start = 0, end = 0;  // [start, end) of the file
        int64_t held = 0;            // bytes of it already in its partial file
    };
    std::vector<Range> ranges;          // in order, the first one at offset 0, together the whole file
    int64_t cutFirstTo = -1;            // the first partial file holds more than its range: cut it to this
    std::vector<int64_t> discard;       // offsets of piece files that are of no use (to be removed)
    int64_t held() const;               // bytes already held, none counted twice
};

// The plan for a file of `size` bytes whose first partial file holds `firstLength`
// bytes (0 when missing) beside the piece files `pieces`. A first partial file
// longer than its range was cut off while the pieces were being appended (the
// first remaining piece still holds those bytes); a piece at an offset outside
// the file, or holding more than its range, is discarded and its range joins the one before.
PiecePlan planPieces(int64_t size, int64_t firstLength, std::vector<PieceFile> pieces);

// "<partial>.<offset>", and the offset back from such a name (-1 when the name
// is not one: other text, a sign, leading zeros).
std::string pieceFileName(std::string_view partialName, int64_t offset);
int64_t pieceOffsetOf(std::string_view name, std::string_view partialName);

}  // namespace vdl
