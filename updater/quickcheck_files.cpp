// The quick-check record on disk.
#include <algorithm>

#include "platform/fs.h"
#include "platform/paths.h"
#include "updater/quickcheck.h"

namespace vdl {

std::optional<QuickCheckRecord> loadQuickCheckRecord(const std::string& root) {
    // A missing or unreadable file gives no record instead of an error, so callers have one empty
    // case to handle.
    auto [bytes, err] = readFile(path::join({root, kQuickCheckRecordName}));
    if (err) return std::nullopt;
    return decodeQuickCheckRecord(bytes, root);
}

Error saveQuickCheckRecord(const std::string& root, std::vector<QuickCheckEntry> entries) {
    // `entries` is the function's own copy, so sorting and moving it leaves a caller's vector
    // alone. Entries with equal keys may land in either order.
    std::sort(entries.begin(), entries.end(), [](const QuickCheckEntry& a, const QuickCheckEntry& b) {
        return quickCheckKey(a.rel) < quickCheckKey(b.rel);
    });
    QuickCheckRecord r{path::clean(root), fileTimeNow(), std::move(entries)};
    return writeFileDurable(path::join({root, kQuickCheckRecordName}), encodeQuickCheckRecord(r));
}

}  // namespace vdl
