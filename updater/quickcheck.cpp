/*
 * Writes and reads the text record of verified files and decides which stored hashes may still be
 * used. Decoding accepts a record whole or not at all, checking the closing digest before any
 * other line. QuickCheckIndex then maps folded paths to the entries; a lookup compares the stored
 * stamp with the file's present one, and carriedOver picks the entries fit for the next record.
 */
#include "updater/quickcheck.h"

#include <charconv>

#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"

namespace vdl {
namespace {

// Layout, one item a line ('\n'), fields apart by one tab:
//   vdl-quick-check <format>
//   root <client root>
//   time <record time>
//   f <size> <write time> <volume> <index> <sha256> <relative path>   (per file)
//   end <number of files> <SHA-256 of every byte before this line>
// The closing digest tells a torn or damaged record from a whole one.
constexpr std::string_view kMagic = "vdl-quick-check";

std::string foldedRoot(std::string_view root) { return toLowerAscii(path::clean(root)); }

bool isLowerHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Accepts the whole text or nothing: "007", "12x", "+5" and a number too large for T are refused,
// while "0" passes.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// The last field takes the rest of the line, tabs included. Asking for one field more than
// expected, as the closing line does with 4, exposes a surplus field; a tab in a file's path ends
// up in field 7, where printable refuses it.
std::vector<std::string_view> splitTabs(std::string_view line, size_t most) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < most) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

// Bytes from 0x80 up pass, so UTF-8 names are kept; as plain signed chars they would compare below
// 0x20.
bool printable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string quickCheckKey(std::string_view rel) { return toLowerAscii(rel); }

std::string encodeQuickCheckRecord(const QuickCheckRecord& r) {
    std::string out = std::string(kMagic) + "\t" + std::to_string(kQuickCheckFormat) + "\n";
    out += "root\t" + r.root + "\n";
    out += "time\t" + std::to_string(r.time) + "\n";
    for (const QuickCheckEntry& e : r.entries) {
        out += "f\t" + std::to_string(e.stamp.size) + "\t" + std::to_string(e.stamp.writeTime) + "\t" +
               std::to_string(e.stamp.volume) + "\t" + std::to_string(e.stamp.index) + "\t" + e.sha256 + "\t" + e.rel +
               "\n";
    }
    // The right side is built in full before `out` grows, so the digest covers exactly the lines
    // above.
    out += "end\t" + std::to_string(r.entries.size()) + "\t" + sha256Hex(out.data(), out.size()) + "\n";
    return out;
}

std::optional<QuickCheckRecord> decodeQuickCheckRecord(std::string_view bytes, std::string_view root) {
    // The closing line first: nothing else is looked at in a record that is not whole.
    if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
    // Starts before the final newline to find the one that ends the previous line. For a lone "\n"
    // the start wraps to npos, and the empty closing line is refused below.
    size_t endAt = bytes.rfind('\n', bytes.size() - 2);
    if (endAt == std::string_view::npos) return std::nullopt;
    const std::string_view body = bytes.substr(0, endAt + 1);
    // The count leaves out the final newline: in "ab\nend\n" the size is 7 and endAt is 2, giving
    // 3 characters, "end".
    auto closing = splitTabs(bytes.substr(endAt + 1, bytes.size() - endAt - 2), 4);
    size_t count = 0;
    if (closing.size() != 3 || closing[0] != "end" || !parseNumber(closing[1], count) ||
        closing[2] != sha256Hex(body.data(), body.size()))
        return std::nullopt;

    QuickCheckRecord r;
    size_t lineNo = 0;
    std::string_view rest = body;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // `body` ends with a newline, so `nl` is always a valid position here.
        rest.remove_prefix(nl + 1);
        if (lineNo == 0) {
            if (line != std::string(kMagic) + "\t" + std::to_string(kQuickCheckFormat)) return std::nullopt;
        } else if (lineNo == 1) {
            auto f = splitTabs(line, 2);
            if (f.size() != 2 || f[0] != "root" || f[1].empty()) return std::nullopt;
            r.root = std::string(f[1]);
        } else if (lineNo == 2) {
            auto f = splitTabs(line, 2);
            if (f.size() != 2 || f[0] != "time" || !parseNumber(f[1], r.time)) return std::nullopt;
        } else {
            auto f = splitTabs(line, 7);
            QuickCheckEntry e;
            if (f.size() != 7 || f[0] != "f" || !parseNumber(f[1], e.stamp.size) ||
                !parseNumber(f[2], e.stamp.writeTime) || !parseNumber(f[3], e.stamp.volume) ||
                !parseNumber(f[4], e.stamp.index) || !isLowerHex64(f[5]) || f[6].empty() || !printable(f[6]))
                return std::nullopt;
            e.sha256 = std::string(f[5]);
            e.rel = std::string(f[6]);
            r.entries.push_back(std::move(e));
        }
        ++lineNo;
    }
    if (lineNo < 3 || r.entries.size() != count) return std::nullopt;
    // A folder copied or moved elsewhere is another client as far as the record knows.
    if (foldedRoot(r.root) != foldedRoot(root)) return std::nullopt;
    return r;
}

bool quickCheckTrusts(const QuickCheckEntry& e, const FileStamp& now, int64_t recordTime) {
    // With a record time of 100000000, a write time of 80000000 is still trusted and 80000001 is
    // not.
    return e.stamp == now && e.stamp.writeTime <= recordTime - kQuickCheckRacyWindow;
}

QuickCheckIndex::QuickCheckIndex(std::optional<QuickCheckRecord> r) : record(std::move(r)) {
    if (!record) return;
    // When a path occurs twice, the later entry wins, and carriedOver, which walks this map,
    // returns the path once.
    for (size_t i = 0; i < record->entries.size(); ++i) byPath[quickCheckKey(record->entries[i].rel)] = i;
}

// The pointer leads into `record`, so it is valid only while the index lives unchanged.
const QuickCheckEntry* QuickCheckIndex::trusted(std::string_view rel, const FileStamp& now) const {
    if (!record) return nullptr;
    auto it = byPath.find(quickCheckKey(rel));
    if (it == byPath.end()) return nullptr;
    const QuickCheckEntry& e = record->entries[it->second];
    return quickCheckTrusts(e, now, record->time) ? &e : nullptr;
}

std::vector<QuickCheckEntry> QuickCheckIndex::carriedOver(const std::unordered_set<std::string>& replaced) const {
    std::vector<QuickCheckEntry> out;
    if (!record) return out;
    for (const auto& [key, i] : byPath) {
        const QuickCheckEntry& e = record->entries[i];
        // An entry inside the old record's racy window must go: the new record has a later time,
        // against which the same write time would look old enough and be trusted without a fresh
        // hash.
        if (replaced.count(key) || e.stamp.writeTime > record->time - kQuickCheckRacyWindow) continue;
        out.push_back(e);
    }
    return out;
}

}  // namespace vdl
