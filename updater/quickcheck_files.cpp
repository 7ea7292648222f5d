// The quick-check record on disk, and hashing that knows which file version it read.
#include <algorithm>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "updater/quickcheck.h"

namespace vdl {

std::optional<QuickCheckRecord> loadQuickCheckRecord(const std::string& root) {
    auto [bytes, err] = readFile(path::join({root, kQuickCheckRecordName}));
    if (err) return std::nullopt;
    return decodeQuickCheckRecord(bytes, root);
}

Error saveQuickCheckRecord(const std::string& root, std::vector<QuickCheckEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const QuickCheckEntry& a, const QuickCheckEntry& b) {
        return quickCheckKey(a.rel) < quickCheckKey(b.rel);
    });
    QuickCheckRecord r{path::clean(root), fileTimeNow(), std::move(entries)};
    return writeFileDurable(path::join({root, kQuickCheckRecordName}), encodeQuickCheckRecord(r));
}

Result<StampedDigest> hashFileStamped(const std::string& p) {
    auto [before, berr] = fileStamp(p);
    auto [digest, herr] = sha256File(p);
    if (herr) return {{}, herr};
    StampedDigest out{std::move(digest), std::nullopt};
    // A file written to while it was read has no stamp that the digest belongs to.
    if (auto [after, aerr] = fileStamp(p); !berr && !aerr && before == after) out.stamp = after;
    return {std::move(out), {}};
}

}  // namespace vdl
