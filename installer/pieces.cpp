#include "installer/pieces.h"

#include <algorithm>

#include "base/text.h"

namespace vdl {

int64_t PiecePlan::held() const {
    int64_t n = 0;
    for (const Range& r : ranges) n += r.held;
    return n;
}

PiecePlan planPieces(int64_t size, int64_t firstLength, std::vector<PieceFile> pieces) {
    PiecePlan plan;
    std::sort(pieces.begin(), pieces.end(), [](const PieceFile& a, const PieceFile& b) { return a.offset < b.offset; });
    std::vector<PieceFile> kept;
    for (const PieceFile& p : pieces) {
        if (p.offset <= 0 || p.offset >= size || p.length < 0 || (!kept.empty() && kept.back().offset == p.offset)) {
            plan.discard.push_back(p.offset);
            continue;
        }
        kept.push_back(p);
    }
    // A piece holding more than reaches the next one (or the end) is of no use;
    // dropping it lengthens the range before, so the check runs again.
    for (bool again = true; again;) {
        again = false;
        for (size_t k = 0; k < kept.size(); ++k) {
            const int64_t end = k + 1 < kept.size() ? kept[k + 1].offset : size;
            if (kept[k].length > end - kept[k].offset) {
                plan.discard.push_back(kept[k].offset);
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
                again = true;
                break;
            }
        }
    }
    const int64_t firstEnd = kept.empty() ? size : kept.front().offset;
    int64_t first = std::max<int64_t>(firstLength, 0);
    if (first > firstEnd) {
        // Longer than the whole file: it cannot be trusted at all (a resume starts it again).
        plan.cutFirstTo = first > size ? 0 : firstEnd;
        first = first > size ? 0 : firstEnd;
    }
    plan.ranges.push_back({0, firstEnd, first});
    for (size_t k = 0; k < kept.size(); ++k) {
        const int64_t end = k + 1 < kept.size() ? kept[k + 1].offset : size;
        plan.ranges.push_back({kept[k].offset, end, kept[k].length});
    }
    return plan;
}

std::string pieceFileName(std::string_view partialName, int64_t offset) {
    return std::string(partialName) + "." + std::to_string(offset);
}

int64_t pieceOffsetOf(std::string_view name, std::string_view partialName) {
    // Windows names ignore letter case, and so does the partial file's own.
    if (name.size() <= partialName.size() + 1 || !equalFold(name.substr(0, partialName.size()), partialName) ||
        name[partialName.size()] != '.')
        return -1;
    std::string_view digits = name.substr(partialName.size() + 1);
    if (digits.size() > 18 || digits[0] == '0') return -1;
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace vdl
