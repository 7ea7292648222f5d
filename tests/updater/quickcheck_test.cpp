// The quick-check record's trust rule, from the record's bytes to the answer.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "base/text.h"
#include "updater/quickcheck.h"

namespace vdl {
namespace {

// Write times count 100-nanosecond units, so ten million of them make one second.
constexpr int64_t kSecond = 10'000'000;

// Each case starts from the same intact record, changes what its name says, then decodes the bytes
// and asks the index for one path. A null entry is how distrust shows, for damaged bytes as much
// as for a changed file.
TEST(QuickCheckRecord, TrustRule) {
    const std::string root = "C:\\Games\\Vendral WOW Clíent";
    const int64_t recordTime = 133'000'000'000'000'000;
    // The file was written 60 s before the record, far outside the 2 s margin, so the unchanged
    // case is trusted and a refusal elsewhere comes from that case's change.
    const FileStamp stamp{4 << 20, recordTime - 60 * kSecond, 0x1234abcd, 0x0001000000000042};
    const std::string digest = sha256Hex("x", 1);

    struct Input {
        std::string bytes;     // the record on disk
        std::string readRoot;  // the folder it is read for
        std::string rel;       // the path asked about
        FileStamp now;         // the file as it is now
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        bool trusted;
    };
    // The record rewritten with one entry whose time is `offset` from the record's.
    auto racy = [&](int64_t offset) {
        // The captures are copies because `offset` is gone once `racy` returns. Record and present
        // file get the same shifted stamp, so only its distance from the record's time can refuse
        // it: -20,000,000 units pass, -19,999,999 do not.
        return [=](Input& in) {
            FileStamp s = stamp;
            s.writeTime = recordTime + offset;
            in.now = s;
            in.bytes = encodeQuickCheckRecord({root, recordTime, {{"Data\\common.MPQ", s, digest}}});
        };
    };
    const Case cases[] = {
        {"unchanged", [](Input&) {}, true},
        {"path in other letter case", [](Input& in) { in.rel = "DATA\\Common.mpq"; }, true},
        {"root in other letter case", [](Input& in) { in.readRoot = toLowerAscii(in.readRoot); }, true},
        {"size changed", [](Input& in) { in.now.size += 1; }, false},
        {"write time changed", [](Input& in) { in.now.writeTime += 1; }, false},
        {"write time earlier", [](Input& in) { in.now.writeTime -= kSecond; }, false},
        {"other volume", [](Input& in) { in.now.volume ^= 1; }, false},
        {"other file index (replaced by a copy)", [](Input& in) { in.now.index += 1; }, false},
        {"written 2 s before the record", racy(-2 * kSecond), true},
        {"written just under 2 s before the record", racy(-2 * kSecond + 1), false},
        {"written after the record", racy(kSecond), false},
        {"path not in the record", [](Input& in) { in.rel = "Data\\other.MPQ"; }, false},
        {"another folder", [](Input& in) { in.readRoot = "C:\\Games\\Copy of Vendral WOW Clíent"; }, false},
        {"one byte of a digest changed", [&](Input& in) { in.bytes[in.bytes.find(digest) + 3] ^= 1; }, false},
        {"one byte of a time changed",
         [&](Input& in) { in.bytes[in.bytes.find(std::to_string(stamp.writeTime))] ^= 1; }, false},
        {"cut short", [](Input& in) { in.bytes.resize(in.bytes.size() - 10); }, false},
        {"closing line missing", [](Input& in) { in.bytes.resize(in.bytes.find("end\t")); }, false},
        {"empty", [](Input& in) { in.bytes.clear(); }, false},
        {"not a record", [](Input& in) { in.bytes = "{\"version\": \"1\"}\n"; }, false},
        {"another format version",
         [](Input& in) {
             // Rewritten whole, with a closing digest that fits, so that only the version differs.
             std::string body = in.bytes.substr(0, in.bytes.find("end\t"));
             // Both strings are three bytes long, and the first match is the one replaced.
             body.replace(body.find("\t1\n"), 3, "\t2\n");
             // The digest is taken after the replacement and covers the bytes before the closing
             // line. A stale one would get the record refused for its digest, and the version rule
             // would go untested.
             in.bytes = body + "end\t1\t" + sha256Hex(body.data(), body.size()) + "\n";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one change cannot leak into the next.
        Input in{encodeQuickCheckRecord({root, recordTime, {{"Data\\common.MPQ", stamp, digest}}}), root,
                 "Data\\common.MPQ", stamp};
        c.change(in);
        QuickCheckIndex index(decodeQuickCheckRecord(in.bytes, in.readRoot));
        const QuickCheckEntry* e = index.trusted(in.rel, in.now);
        EXPECT_EQ(e != nullptr, c.trusted);
        // EXPECT_EQ does not stop the test, so a wrongly null entry must not be dereferenced here.
        if (e) {
            EXPECT_EQ(e->sha256, digest);
        }
    }
}

}  // namespace
}  // namespace vdl
