/*
 * Converts, trims, splits and quotes text by code point. The UTF-8 readers share decodeRune, which
 * moves the caller's index forward even on a bad byte, so their loops cannot get stuck, and each
 * decides what such a byte becomes. toWide and toValidUtf8 write U+FFFD, quote shows the byte in
 * hex, and trimSpace and splitFields keep it as ordinary text. Case folding and replaceAll work on
 * single bytes instead.
 */
#include "base/text.h"

#include <cstdio>

namespace vdl {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances by one byte) for an invalid sequence.
int32_t decodeRune(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    int32_t cp, min;
    // The lead byte gives the number of continuation bytes, the top bits of the code point and the
    // smallest value allowed at that length. E2 82 AC starts with cp 2 and ends as 0x20AC.
    if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    // i + need is the index of the last byte, so it must lie inside s. A sequence cut off by the
    // end counts as invalid.
    if (i + need >= s.size()) { ++i; return -1; }
    for (int k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates, which UTF-8 must not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
    i += need + 1;
    return cp;
}

// Does not check cp: the caller must pass no surrogate and nothing above 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Also takes decodeRune's -1, which is no space, so a bad byte ends trimming and belongs to a
// field.
bool isUnicodeSpace(int32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

}  // namespace

std::wstring toWide(std::string_view s) {
    std::wstring out;
    // Enough for any input: a sequence of up to three bytes gives one unit, and four bytes give
    // two.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        int32_t cp = decodeRune(s, i);
        if (cp < 0) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Splits the 20 bits left into a surrogate pair: 0x1F600 becomes 0xF600, then D83D and
            // DE00.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::string toUtf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(w[i]);
        // A high surrogate is joined only with a low one right after it. Otherwise it alone is
        // replaced below, and the next unit is read on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
            uint32_t d = static_cast<uint16_t>(w[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        appendUtf8(out, c);
    }
    return out;
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        if (decodeRune(s, i) < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(start, i - start));
    }
    return out;
}

// The result is a view into s and must not outlive the bytes behind it.
std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        int32_t r = decodeRune(s, i);
        if (!isUnicodeSpace(r)) break;
        start = i;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last rune.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t i = k;
        int32_t r = decodeRune(s, i);
        // The decoded sequence must end exactly at end. If it stops earlier, the tail holds stray
        // continuation bytes, which are not space and must stay.
        if (i != end || !isUnicodeSpace(r)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Independent of the locale. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Folding ASCII letters never changes the length, so different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// substr stops at the end of s, so a text shorter than p compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size test must come first: without it the subtraction would wrap around and substr would
    // throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Replaces bytes, not characters; in UTF-8 text both from and to should be ASCII.
void replaceAll(std::string& s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
}

std::vector<std::string> splitFields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        int32_t r = decodeRune(s, j);
        if (isUnicodeSpace(r)) { i = j; continue; }
        size_t start = i;
        // The first code point is known not to be a space, so the field gets at least one byte.
        // Whole code points are stepped over, so a cut never falls inside a character.
        while (i < s.size()) {
            size_t k = i;
            int32_t q = decodeRune(s, k);
            if (isUnicodeSpace(q)) break;
            i = k;
        }
        out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        int32_t r = decodeRune(s, i);
        if (r < 0) {
            // r holds no value here, so the byte itself is read back from start: FF becomes \xff.
            auto b = static_cast<unsigned char>(s[start]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; continue;
            // Inside this switch, continue goes on with the for loop and skips the checks below.
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x202F)) {
            // Invisible or format characters are shown escaped, as \u hex.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
            out += buf;
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The measuring call uses up its argument list, so it gets a copy and ap stays fresh for the
    // writing call.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    // An empty result and a formatting error both return an empty string.
    if (n > 0) {
        // n leaves out the terminating NUL that vsnprintf also writes, so one more byte is
        // reserved and then cut off.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

}  // namespace vdl
