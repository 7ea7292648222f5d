#pragma once
// Reading a 206 answer to a request for several ranges at once: a
// multipart/byteranges body, each part headed by its Content-Range. Every part
// must be one of the ranges asked for, each at most once, all of them by the
// end; nothing else is accepted. Free of Windows headers, so it fuzzes natively.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// Where the bytes of a part go: (offset in the served file, bytes).
using RangeSink = std::function<Error(int64_t offset, const char* data, size_t size)>;

// The boundary of a "multipart/byteranges; boundary=..." Content-Type; empty for any other.
std::string byteRangesBoundary(std::string_view contentType);

struct ByteRangesReader {
    std::string delimiter;                   // "--" and the boundary
    std::map<uint64_t, uint64_t> wanted;     // offset -> length, of the ranges not yet received
    std::string head;                        // the part header read so far
    uint64_t partAt = 0, partLeft = 0;       // the part being read
    bool inPart = false, closed = false;
};
ByteRangesReader byteRangesReader(std::string boundary, const std::map<uint64_t, uint64_t>& wanted);
// Feeds body bytes in pieces of any size; each part's bytes go to `sink`.
Error byteRangesFeed(ByteRangesReader& r, const char* data, size_t size, const RangeSink& sink);
// After the body: an error unless every range came and the body was closed.
Error byteRangesEnd(const ByteRangesReader& r);

}  // namespace vdl
