/*
 * Treats Windows paths as plain text: finds the volume name, cleans, joins and takes apart what
 * follows it, and replaces $ references in strings. The path rules rest on volumeNameLen, which
 * decides how many leading bytes belong to a drive, share or device; clean, dir, base and isAbs
 * look for elements only behind them. join passes what it puts together to clean, and dir cleans
 * the part it keeps, while base and ext cut a piece out as it stands. expandEnv is separate from
 * the path rules and gets its values through the callback it is given.
 */
#include "platform/paths.h"

#include "base/text.h"

namespace vdl::path {
namespace {

// A separator in the prefix matches either kind of slash, and letters match without ASCII case.
// The boundary test at the end lets "\\." match "\\.\pipe" but not "\\.x".
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (isSlash(prefix[i])) {
            if (!isSlash(s[i])) return false;
        } else if (lowerAscii(s[i]) != lowerAscii(prefix[i])) {
            return false;
        }
    }
    // The prefix must end at an element boundary.
    return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// Length of "\\server\share" style volume names, starting the search at `prefixLen`.
size_t uncLen(std::string_view p, size_t prefixLen) {
    // The first separator found ends the server and the second ends the share: "\\server\share\x"
    // searched from 2 has them at 8 and 14, so the result is 14. With fewer than two, the whole
    // string is the volume.
    int count = 0;
    for (size_t i = prefixLen; i < p.size(); ++i) {
        if (isSlash(p[i])) {
            if (++count == 2) return i;
        }
    }
    return p.size();
}

// Splits off the first element of p: returns the length of the element, and
// whether a separator followed it.
bool cutPath(std::string_view p, size_t& elemLen) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (isSlash(p[i])) {
            elemLen = i;
            return true;
        }
    }
    elemLen = p.size();
    return false;
}

}  // namespace

bool isSlash(char c) { return c == '\\' || c == '/'; }

size_t volumeNameLen(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':') return 2;
    if (p.empty() || !isSlash(p[0])) return 0;
    if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
    // The device forms must be tested before the plain UNC test below, which would take "\\?\C:\x"
    // for server "?" and share "C:".
    if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
        // Without this, substr(4) would throw for a bare "\\."; a longer match has a separator at
        // index 3, so 4 is within range.
        if (p.size() == 3) return 3;
        size_t elem = 0;
        if (!cutPath(p.substr(4), elem)) return p.size();
        // "\\?\C:\x" gives 4 + 2 = 6, the device prefix with its first element.
        return 4 + elem;
    }
    if (p.size() >= 2 && isSlash(p[1])) return uncLen(p, 2);
    return 0;
}

std::string_view volumeName(std::string_view p) { return p.substr(0, volumeNameLen(p)); }

bool isAbs(std::string_view p) {
    size_t l = volumeNameLen(p);
    // "\x" has no volume and depends on the current drive, so it is not absolute; "C:x" fails the
    // last test because no separator follows its volume.
    if (l == 0) return false;
    if (isSlash(p[0]) && isSlash(p[1])) return true;
    p = p.substr(l);
    return !p.empty() && isSlash(p[0]);
}

std::string clean(std::string_view original) {
    size_t volLen = volumeNameLen(original);
    std::string_view p = original.substr(volLen);
    if (p.empty()) {
        // A bare share stays as it is, while "C:" becomes "C:.", the current folder of that drive,
        // and "" becomes ".".
        if (volLen > 1 && isSlash(original[0]) && isSlash(original[1])) return fromSlash(original);
        return std::string(original) + ".";
    }
    bool rooted = isSlash(p[0]);
    size_t n = p.size();
    std::string out;
    out.reserve(n);
    // `r` reads from `p`; `dotdot` is the length of `out` that a later ".." may not cut into: the
    // root separator, or the leading ".." elements already kept.
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '\\';
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (isSlash(p[r])) {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || isSlash(p[r + 1]))) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSlash(p[r + 2]))) {
            // Reading p[r + 1] in this condition stays in range because the branch before already
            // took a '.' that ends the path.
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && !isSlash(out[w])) --w;
                // Cuts the last element with its separator: "a\b" becomes "a", and "a" becomes
                // empty.
                out.resize(w);
            } else if (!rooted) {
                // A relative path keeps a ".." it cannot resolve, so "..\..\a" stays whole. Below
                // a root such a ".." is dropped: "\..\a" gives "\a".
                if (!out.empty()) out += '\\';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
            for (; r < n && !isSlash(p[r]); ++r) out += p[r];
        }
    }
    if (out.empty()) out = ".";
    // Only a path that cleaning changed gets the guards below.
    if (volLen == 0 && p.substr(0, out.size()) != out) {
        // A first element holding a colon would read as a drive: keep it relative.
        std::string_view first = std::string_view(out).substr(0, out.find('\\'));
        // For example "a\..\c:\x" is reduced to "c:\x" and returned as ".\c:\x".
        if (first.find(':') != std::string_view::npos) {
            out = ".\\" + out;
        } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') {
            // "\a\..\??\c:\x" must not turn into the device path "\??\c:\x".
            out = "\\." + out;
        }
    }
    return fromSlash(std::string(original.substr(0, volLen)) + out);
}

// `last` is the final byte added so far and decides how the next element is attached. After a
// separator, the leading separators of the next element are stripped, so that "\" and "\a" give
// "\a" and not a path that starts like a share.
std::string join(std::initializer_list<std::string_view> elems) {
    std::string b;
    char last = 0;
    for (std::string_view e : elems) {
        if (b.empty()) {
            // first non-empty element is taken as it is
        } else if (isSlash(last)) {
            while (!e.empty() && isSlash(e[0])) e.remove_prefix(1);
            if (e.empty()) continue;
        } else if (last == ':') {
            // "C:" + "x" stays drive-relative
        } else {
            if (e.empty()) continue;
            b += '\\';
            last = '\\';
        }
        if (!e.empty()) {
            b.append(e);
            last = e.back();
        }
    }
    // Nothing to join gives "", where clean would have made it ".".
    if (b.empty()) return "";
    return clean(b);
}

// The slice keeps its last separator, so "C:\a" gives "C:\" and not "C:.". A path that ends in a
// separator yields the folder it names: "C:\a\" gives "C:\a".
std::string dir(std::string_view p) {
    std::string_view vol = volumeName(p);
    size_t i = p.size();
    while (i > vol.size() && !isSlash(p[i - 1])) --i;
    std::string d = clean(p.substr(vol.size(), i - vol.size()));
    // Nothing behind a share or device name: the volume alone is the answer. A drive keeps the
    // dot, so "C:a" gives "C:.".
    if (d == "." && vol.size() > 2) return std::string(vol);
    return std::string(vol) + d;
}

// Trailing separators go first, so "C:\a\" gives "a". A path with nothing left behind its volume,
// such as "C:\", gives "\".
std::string base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && isSlash(p.back())) p.remove_suffix(1);
    p = p.substr(volumeNameLen(p));
    size_t i = p.size();
    while (i > 0 && !isSlash(p[i - 1])) --i;
    p = p.substr(i);
    if (p.empty()) return "\\";
    return std::string(p);
}

std::string ext(std::string_view p) {
    for (size_t i = p.size(); i > 0; --i) {
        char c = p[i - 1];
        // Stopping at a separator keeps a dot in a folder name out of it: "a.b\c" has no
        // extension.
        if (isSlash(c)) break;
        if (c == '.') return std::string(p.substr(i - 1));
    }
    return "";
}

std::string fromSlash(std::string_view p) {
    std::string out(p);
    replaceAll(out, '/', '\\');
    return out;
}

std::string toSlash(std::string_view p) {
    std::string out(p);
    replaceAll(out, '\\', '/');
    return out;
}

namespace {
bool isShellSpecial(char c) {
    switch (c) {
        case '*': case '#': case '$': case '@': case '!': case '?': case '-':
            return true;
        default:
            return c >= '0' && c <= '9';
    }
}
bool isNameChar(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The variable name after a '$' and how many bytes it spans; an empty name with
// a positive width is bad syntax that is dropped.
std::string_view shellName(std::string_view s, size_t& width) {
    // Reads s[0] unchecked, so the caller must pass at least one byte after the '$'.
    if (s[0] == '{') {
        if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') {
            width = 3;
            return s.substr(1, 1);
        }
        for (size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '}') {
                if (i == 1) {
                    width = 2;
                    return {};
                }
                // Counts both braces: "{HOME}" spans 6 bytes and names the 4 between them.
                width = i + 1;
                return s.substr(1, i - 1);
            }
        }
        // Without a closing brace only "${" is dropped and the rest stays as text: "${AB" becomes
        // "AB".
        width = 1;
        return {};
    }
    // These names are one character long, so "$12" looks up "1" and leaves the "2" as text.
    if (isShellSpecial(s[0])) {
        width = 1;
        return s.substr(0, 1);
    }
    size_t i = 0;
    while (i < s.size() && isNameChar(s[i])) ++i;
    width = i;
    return s.substr(0, i);
}
}  // namespace

std::string expandEnv(std::string_view s, const std::function<std::string(const std::string&)>& lookup) {
    std::string out;
    // `i` marks the start of the text not yet copied to `out`, and `j` scans ahead for the next
    // '$'. A '$' that ends the string is ordinary text. Looked-up values go straight to `out` and
    // are not expanded again.
    size_t i = 0;
    bool changed = false;
    for (size_t j = 0; j < s.size(); ++j) {
        if (s[j] == '$' && j + 1 < s.size()) {
            changed = true;
            out.append(s.substr(i, j - i));
            size_t width = 0;
            std::string_view name = shellName(s.substr(j + 1), width);
            if (name.empty() && width > 0) {
                // invalid syntax: dropped
            } else if (name.empty()) {
                out += '$';
            } else {
                out += lookup(std::string(name));
            }
            // Leaves `j` on the last byte of the reference; the loop's own step then moves past
            // it.
            j += width;
            i = j + 1;
        }
    }
    if (!changed) return std::string(s);
    out.append(s.substr(i));
    return out;
}

}  // namespace vdl::path
