#pragma once
// The quick-check record: what the last full verification of a client learnt,
// so that an update check need not hash files that have not changed since.
// For each verified file it keeps the file's stamp (length, last-write time,
// file ID) and its SHA-256. The rule and the format are pure code; reading and
// writing the record on disk is in quickcheck_files.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace vdl {

// Beside the client version record in the client root.
inline constexpr char kQuickCheckRecordName[] = ".vdl-quick-check";
inline constexpr int kQuickCheckFormat = 1;
// A file written less than this before the record may have changed again within
// the same tick of its file system's clock (FAT keeps 2 s) without a new time.
inline constexpr int64_t kQuickCheckRacyWindow = 2 * 10'000'000;  // 100-ns units

struct QuickCheckEntry {
    std::string rel;  // cleaned relative path, backslash separators
    FileStamp stamp;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

struct QuickCheckRecord {
    std::string root;  // the client root the record was made for
    int64_t time = 0;  // when the record was written, in FileStamp::writeTime units
    std::vector<QuickCheckEntry> entries;
};

std::string encodeQuickCheckRecord(const QuickCheckRecord& r);
// The record in `bytes` when it is whole, of this format and made for `root`
// (letter case ignored); nothing otherwise.
std::optional<QuickCheckRecord> decodeQuickCheckRecord(std::string_view bytes, std::string_view root);

// Whether `e` may stand in for hashing the file whose stamp is now `now`: length,
// last-write time and file ID all unchanged, and that time at least the racy
// window older than the record itself.
bool quickCheckTrusts(const QuickCheckEntry& e, const FileStamp& now, int64_t recordTime);

// A decoded record looked up by path.
struct QuickCheckIndex {
    std::optional<QuickCheckRecord> record;
    std::unordered_map<std::string, size_t> byPath;  // folded rel -> entry

    QuickCheckIndex() = default;
    explicit QuickCheckIndex(std::optional<QuickCheckRecord> r);
    // The entry for `rel` when the record trusts it for a file stamped `now`.
    const QuickCheckEntry* trusted(std::string_view rel, const FileStamp& now) const;
    // Entries worth keeping in a new record beside freshly verified ones: those not
    // named in `replaced` (folded paths) whose time was already out of the racy window.
    std::vector<QuickCheckEntry> carriedOver(const std::unordered_set<std::string>& replaced) const;
};

std::string quickCheckKey(std::string_view rel);

// --- on disk (quickcheck_files.cpp) ---

// The record of the client at `root`; nothing when it is missing, unreadable,
// corrupt, of another format or made for another folder.
std::optional<QuickCheckRecord> loadQuickCheckRecord(const std::string& root);
// Replaces the record crash-safely, stamped with the current time.
Error saveQuickCheckRecord(const std::string& root, std::vector<QuickCheckEntry> entries);

}  // namespace vdl
