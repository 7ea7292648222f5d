// Several ranges in one answer: every part lands where its Content-Range says,
// in pieces of any size, and an answer with anything not asked for, or without
// everything asked for, is refused.
#include <gtest/gtest.h>

#include "base/text.h"
#include "net/byteranges.h"

namespace vdl {
namespace {

// Builds one part with its delimiter in front; the line break before the dashes belongs to the
// delimiter, not to the data of the part before. The range's end is inclusive: 3000 bytes from 10
// give "bytes 10-3009/100000". A header passed in extra must bring its own line end.
std::string part(const std::string& boundary, uint64_t from, const std::string& bytes, const char* extra = "") {
    return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" + extra +
           format("Content-Range: bytes %llu-%llu/100000\r\n\r\n", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(from + bytes.size() - 1)) +
           bytes;
}

struct Received {
    std::map<int64_t, std::string> at;
    // The returned sink holds a pointer to this object, so the object has to outlive each feed
    // that uses it.
    RangeSink sink() {
        return [this](int64_t offset, const char* data, size_t size) -> Error {
            at[offset].append(data, size);  // pieces of one part arrive in order
            return {};
        };
    }
};

TEST(ByteRanges, PartsLandWhereTheySayInPiecesOfAnySize) {
    // The media type is matched without regard to case, other parameters are passed over, and
    // quotes around the boundary are removed.
    EXPECT_EQ(byteRangesBoundary("multipart/byteranges; boundary=00000000001"), "00000000001");
    EXPECT_EQ(byteRangesBoundary("Multipart/ByteRanges; charset=x; boundary=\"a b\""), "a b");
    for (const char* other : {"application/octet-stream", "multipart/byteranges", "multipart/mixed; boundary=x",
                              "multipart/byteranges; boundary="})
        EXPECT_EQ(byteRangesBoundary(other), "") << other;

    const std::string b = "00000000001";
    // The parts come in another order than they are asked for, and the 17 bytes at 50000 look just
    // like a delimiter. The reader therefore has to go by the length in Content-Range and not
    // search the data for the boundary.
    const std::string body = part(b, 10, std::string(3000, 'a')) + part(b, 50000, "\r\n--00000000001\r\n") +
                             part(b, 7000, std::string(5, 'c')) + "\r\n--" + b + "--\r\n";
    // One byte at a time splits each delimiter and header line between feeds; 1500 cuts the long
    // part; the full size delivers everything at once.
    for (size_t piece : {body.size(), size_t(1), size_t(7), size_t(1500)}) {
        SCOPED_TRACE(piece);
        ByteRangesReader r = byteRangesReader(b, {{10, 3000}, {7000, 5}, {50000, 17}});
        Received got;
        for (size_t at = 0; at < body.size(); at += piece) {
            Error e = byteRangesFeed(r, body.data() + at, std::min(piece, body.size() - at), got.sink());
            ASSERT_FALSE(e) << e.text();
        }
        EXPECT_FALSE(byteRangesEnd(r));
        // Part pieces may come split; joined they are the parts.
        std::map<int64_t, std::string> joined;
        // The map runs in rising offset, so a piece can only continue the last joined entry: one
        // at 1510 follows 1500 bytes that began at 10.
        for (const auto& [offset, bytes] : got.at) {
            auto it = joined.empty() ? joined.end() : std::prev(joined.end());
            if (it != joined.end() && it->first + int64_t(it->second.size()) == offset)
                it->second += bytes;
            else
                joined[offset] = bytes;
        }
        EXPECT_EQ(joined[10], std::string(3000, 'a'));
        EXPECT_EQ(joined[50000], "\r\n--00000000001\r\n");
        EXPECT_EQ(joined[7000], "ccccc");
    }

    struct Bad {
        const char* name;
        std::string body;
    } bad[] = {
        {"a range not asked for", part(b, 11, std::string(3000, 'a')) + "\r\n--" + b + "--\r\n"},
        {"a range asked for twice", part(b, 10, std::string(3000, 'a')) + part(b, 10, std::string(3000, 'a'))},
        {"a range missing", part(b, 10, std::string(3000, 'a')) + "\r\n--" + b + "--\r\n"},
        {"no closing delimiter", part(b, 10, std::string(3000, 'a')) + part(b, 7000, "ccccc")},
        {"cut inside a part", part(b, 10, std::string(300, 'a'))},
        {"a part without a range", "\r\n--" + b + "\r\nContent-Type: x\r\n\r\nabc"},
        {"bytes before a part", "junk\r\n--" + b + "\r\n"},
        {"two Content-Ranges", part(b, 10, std::string(3000, 'a'), "Content-Range: bytes 0-1/2\r\n")},
        {"a header without end", "\r\n--" + b + "\r\n" + std::string(9000, 'h')},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        ByteRangesReader r = byteRangesReader(b, {{10, 3000}, {7000, 5}});
        Received got;
        Error e = byteRangesFeed(r, c.body.data(), c.body.size(), got.sink());
        // An answer that has both ranges but no closing delimiter looks like one still under way
        // while it is fed; asking at the end is what tells them apart.
        if (!e) e = byteRangesEnd(r);
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find("multipart answer: "), std::string::npos) << e.text();
    }
}

}  // namespace
}  // namespace vdl
