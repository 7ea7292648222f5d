/*
 * Splits a multipart/byteranges body into its parts while it arrives and hands each part's bytes
 * to a sink with their file offset. The boundary comes from the Content-Type, and one
 * ByteRangesReader per body carries the state between calls, so the body may be cut anywhere.
 * Feeding alternates between collecting a part header in `head` and passing on the part's bytes.
 * Each header must name a range still in `wanted`, and the end check tells whether everything
 * came.
 */
#include "net/byteranges.h"

#include <charconv>

#include "base/text.h"

namespace vdl {
namespace {

constexpr size_t kPartHeadMax = 8 * 1024;

Error partError(const std::string& text) { return newError("multipart answer: " + text); }

// "bytes A-B/T" (T may be "*"): A and B.
bool parseContentRange(std::string_view v, uint64_t& from, uint64_t& to) {
    v = trimSpace(v);
    if (v.size() < 6 || !equalFold(v.substr(0, 6), "bytes ")) return false;
    v = trimSpace(v.substr(6));
    const size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    auto num = [](std::string_view s, uint64_t& out) {
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be digits, so "12x" fails instead of reading as 12.
        return ec == std::errc() && p == s.data() + s.size();
    };
    return num(v.substr(0, dash), from) && num(v.substr(dash + 1, slash - dash - 1), to) && to >= from;
}

}  // namespace

// Returns an empty string when the type is another one or has no usable boundary. Names are
// compared without regard to case, and quotes around the value are removed.
std::string byteRangesBoundary(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    if (!equalFold(trimSpace(contentType.substr(0, semi)), "multipart/byteranges") || semi == std::string_view::npos)
        return "";
    for (std::string_view rest = contentType.substr(semi + 1); !rest.empty();) {
        const size_t next = rest.find(';');
        std::string_view param = trimSpace(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equalFold(trimSpace(param.substr(0, eq)), "boundary")) continue;
        std::string_view value = trimSpace(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // RFC 2046: 1 to 70 characters.
        if (value.empty() || value.size() > 70) return "";
        return std::string(value);
    }
    return "";
}

// `wanted` maps each range's first byte to its length, and the reader works on its own copy.
ByteRangesReader byteRangesReader(std::string boundary, const std::map<uint64_t, uint64_t>& wanted) {
    ByteRangesReader r;
    r.delimiter = "--" + boundary;
    r.wanted = wanted;
    return r;
}

// On an error the reader is left midway, so the body cannot be continued with it.
Error byteRangesFeed(ByteRangesReader& r, const char* data, size_t size, const RangeSink& sink) {
    while (size > 0 && !r.closed) {
        if (r.inPart) {
            // Never past the part's end: what follows belongs to the next delimiter and must not
            // reach the sink.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, r.partLeft));
            if (Error e = sink(static_cast<int64_t>(r.partAt), data, n)) return e;
            r.partAt += n;
            r.partLeft -= n;
            data += n;
            size -= n;
            if (r.partLeft == 0) r.inPart = false;
            continue;
        }
        // A little at a time: a part's bytes are not copied with its header.
        const size_t take = std::min<size_t>(size, 1024);
        r.head.append(data, take);
        data += take;
        size -= take;
        // A header not complete within this many bytes is none.
        const bool enough = r.head.size() > kPartHeadMax;
        // A delimiter can be split between two calls, so `head` is kept and searched again from
        // its start.
        const size_t at = r.head.find(r.delimiter);
        if (at == std::string::npos) {
            if (enough) return partError("no part delimiter where one belongs");
            continue;
        }
        // Before a delimiter only the line break that ends the part before it (or a preamble's blank lines).
        if (r.head.find_first_not_of("\r\n", 0) < at) return partError("bytes outside any part");
        const size_t after = at + r.delimiter.size();
        // The two bytes after the delimiter decide between a further part and the closing "--", so
        // wait for both.
        if (r.head.size() < after + 2) continue;
        if (r.head.compare(after, 2, "--") == 0) {
            r.closed = true;
            break;
        }
        const size_t end = r.head.find("\r\n\r\n", after);
        if (end == std::string::npos) {
            if (enough) return partError("a part header is too long");
            continue;
        }
        // The part's headers: its Content-Range must be a range still wanted.
        bool ranged = false;
        uint64_t from = 0, to = 0;
        // Starts after the delimiter's own line. `end` is where the last header's text stops, so
        // end + 2 lets that line in and leaves out the blank one.
        for (size_t line = r.head.find("\r\n", after) + 2; line < end + 2;) {
            const size_t eol = r.head.find("\r\n", line);
            std::string_view text(r.head.data() + line, eol - line);
            const size_t colon = text.find(':');
            if (colon != std::string_view::npos && equalFold(trimSpace(text.substr(0, colon)), "content-range")) {
                if (ranged || !parseContentRange(text.substr(colon + 1), from, to))
                    return partError("a part with a bad Content-Range");
                ranged = true;
            }
            line = eol + 2;
        }
        if (!ranged) return partError("a part without a Content-Range");
        auto it = r.wanted.find(from);
        // Start and length must both match: for 100-199 the entry at 100 must hold 100. Ranges the
        // server merged or cut differently are refused.
        if (it == r.wanted.end() || it->second != to - from + 1)
            return partError("bytes " + std::to_string(from) + "-" + std::to_string(to) + " were not asked for");
        // Erased at the header, so the same range sent twice fails the second time.
        r.wanted.erase(it);
        r.inPart = true;
        r.partAt = from;
        r.partLeft = to - from + 1;
        // `head` may already hold part bytes, even whole further parts. They are copied out
        // because the nested call fills `head` again, and they go first because they precede what
        // is left in `data`.
        const std::string carry = r.head.substr(end + 4);
        r.head.clear();
        if (Error e = byteRangesFeed(r, carry.data(), carry.size(), sink)) return e;
    }
    return {};
}

// A range leaves `wanted` as soon as its header is read, so an empty map alone does not prove that
// its bytes came; inPart catches a part cut short.
Error byteRangesEnd(const ByteRangesReader& r) {
    if (r.inPart) return partError("the body ended inside a part");
    if (!r.wanted.empty()) return partError(std::to_string(r.wanted.size()) + " range(s) missing");
    if (!r.closed) return partError("the body ended before its closing delimiter");
    return {};
}

}  // namespace vdl
