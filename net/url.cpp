/*
 * Turns URL text into a Url, checking it on the way, and writes a Url back out as text. parseUrl
 * narrows one view of the input, taking off the fragment, the scheme, the query and the authority
 * in that order, and what is left is the path. The first problem found ends the parse with an
 * error naming the input. User info, host, query and fragment stay as written, but the path is
 * stored decoded, so urlString has to encode it again with escapePath. The flags set by a parse
 * record spellings the text fields cannot show, such as a lone '?' at the end.
 */
#include "net/url.h"

#include "base/text.h"

namespace vdl {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with isHex: anything else falls through to the last
// line and gives a meaningless value.
int unhex(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

Error urlError(std::string_view raw, const std::string& why) {
    return newError("invalid URL " + quote(raw) + ": " + why);
}

// Empty, or ':' followed by decimal digits only (an empty port is allowed).
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    for (char c : p.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

// Where the first bad percent-escape starts, or npos.
size_t badEscape(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        // Two characters must follow the '%': in "a%4" the '%' is at 1 and 1 + 2 reaches the size
        // 3, so 1 is returned. The size test comes first and keeps both reads inside the view.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return i;
        i += 2;
    }
    return std::string_view::npos;
}

std::string escapeErrorText(std::string_view s, size_t at) {
    // substr shortens itself at the end of the text, so a cut-off escape such as "%4" is quoted as
    // it stands.
    return "invalid escape " + quote(s.substr(at, 3));
}

// Call only after badEscape has returned npos for the same text, since the two characters after a
// '%' are read without a bounds or digit check. "%2F" gives 2 << 4 | 15 = 47, which is '/'.
std::string unescapeChecked(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Characters that may appear unescaped in a host name or IP literal.
bool hostChar(char c) {
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '%':
        return true;
    default:
        return false;
    }
}

// '@' is accepted because parseUrl splits at the last one, which leaves earlier ones in the user
// part. Unlike in hostChar, bytes from 0x80 up are refused and must be escaped.
bool userInfoChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
    default:
        return false;
    }
}

// Checks the host (with optional port) and returns an error reason, or "".
std::string checkHost(std::string_view host) {
    std::string_view name = host;
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:80" the bracket is found at 4, so ":80" is checked as the port and "::1" is
        // the literal. With nothing after the bracket the port text is empty, which is valid.
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        if (!validOptionalPort(host.substr(close + 1)))
            return "invalid port " + quote(host.substr(close + 1)) + " after host";
        std::string_view literal = host.substr(1, close - 1);
        // An IPv6 literal, optionally with a zone introduced by "%25".
        size_t zone = literal.find("%25");
        // Without a zone, find gave npos and substr takes the whole literal.
        std::string_view addr = literal.substr(0, zone);
        if (addr.empty()) return "empty IP literal in host";
        for (char c : addr)
            if (!isHex(c) && c != ':' && c != '.') return "invalid IP literal in host " + quote(host);
        if (zone != std::string_view::npos) {
            std::string_view z = literal.substr(zone + 3);
            if (z.empty()) return "empty zone in host";
            if (size_t at = badEscape(z); at != std::string_view::npos) return escapeErrorText(z, at);
        }
        return "";
    }
    // Only the last colon can start a port, and the text from it on must be digits or nothing:
    // "example.com:" passes, "example.com:80a" does not.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon)))
            return "invalid port " + quote(host.substr(colon)) + " after host";
        name = host.substr(0, colon);
    }
    for (char c : name) {
        if (c == '[' || c == ']') return "unexpected bracket in host";
        if (!hostChar(c)) return "invalid character " + quote(std::string_view(&c, 1)) + " in host name";
    }
    // This has to come before the loop below, which reads the digit after each '%' unchecked.
    // There a first digit under 8 means an ASCII byte: "%41" is refused, "%C3" is kept.
    if (size_t at = badEscape(name); at != std::string_view::npos) return escapeErrorText(name, at);
    // Escapes in a host name only stand for non-ASCII bytes (and "%25" for '%').
    for (size_t i = name.find('%'); i != std::string_view::npos; i = name.find('%', i + 3))
        if (unhex(name[i + 1]) < 8 && name.substr(i, 3) != "%25") return escapeErrorText(name, i);
    return "";
}

// Splits the host text into name and port as written (the name keeps its brackets).
void splitHostPort(std::string_view host, std::string_view& name, std::string_view& port) {
    // Stays the answer when no valid port is found: the whole text is the name and the port is
    // empty.
    name = host;
    port = {};
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        // A colon inside an IPv6 literal is no port separator.
        size_t close = host.rfind(']');
        // A colon was found, so the text is not empty and host[0] can be read. In "[::1]:80" the
        // bracket at 4 lies before the colon at 5, giving "[::1]" and "80".
        if (host[0] != '[' || (close != std::string_view::npos && close < colon)) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
    }
}

}  // namespace

std::string Url::hostname() const {
    std::string_view name, p;
    splitHostPort(host, name, p);
    // Only the brackets go; a zone keeps its escaped form, so "[fe80::1%25eth0]" gives
    // "fe80::1%25eth0".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return std::string(name);
}

std::string Url::port() const {
    std::string_view name, p;
    splitHostPort(host, name, p);
    // "host" and "host:" both give an empty string here; the host field still tells them apart.
    return std::string(p);
}

Result<Url> parseUrl(std::string_view raw) {
    Url u;
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return {{}, urlError(raw, "invalid control character in URL")};

    std::string_view rest = raw;
    // The fragment first: a '#' ends everything before it.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view frag = rest.substr(hash + 1);
        if (size_t at = badEscape(frag); at != std::string_view::npos)
            return {{}, urlError(raw, escapeErrorText(frag, at))};
        u.fragment = std::string(frag);
        rest = rest.substr(0, hash);
    }

    // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    for (size_t i = 0; i < rest.size(); i++) {
        char c = rest[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            // A scheme cannot begin with one of these, so the text is read as a relative
            // reference.
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return {{}, urlError(raw, "missing protocol scheme")};
            u.scheme = toLowerAscii(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        // Any other character, such as the '/' in "/a:b", ends the search and leaves the scheme
        // empty.
        break;
    }

    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.forceQuery = true;
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            // "mailto:someone@example.org": no authority, no path of ours.
            u.opaque = true;
            // This also takes "http:" with nothing behind it. Host and path stay empty and the
            // text is not checked for bad escapes; a query or fragment was already stored above.
            u.opaqueText = std::string(rest);
            return {std::move(u), {}};
        }
        // "a:b/c" would otherwise look like a scheme that is not one.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
            return {{}, urlError(raw, "first path segment in URL cannot contain colon")};
    }

    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        size_t slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
        authority = authority.substr(0, slash);
        std::string_view host = authority;
        // The last '@' separates, so "a@b@host" has the user part "a@b" and the host "host".
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            for (char c : user)
                if (!userInfoChar(c)) return {{}, urlError(raw, "invalid user information")};
            if (size_t bad = badEscape(user); bad != std::string_view::npos)
                return {{}, urlError(raw, escapeErrorText(user, bad))};
            u.hasUserInfo = true;
            u.userInfo = std::string(user);
            host = authority.substr(at + 1);
        }
        // An empty host passes, so a caller that needs one must test for it.
        if (std::string why = checkHost(host); !why.empty()) return {{}, urlError(raw, why)};
        u.host = std::string(host);
    } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.omitHost = true;
    }

    if (size_t at = badEscape(rest); at != std::string_view::npos)
        return {{}, urlError(raw, escapeErrorText(rest, at))};
    // Decoded exactly once: "%2541" becomes "%41", and escapePath turns its '%' into "%25" again.
    u.path = unescapeChecked(rest);
    return {std::move(u), {}};
}

std::string escapePath(std::string_view decodedPath) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(decodedPath.size());
    for (char c : decodedPath) {
        // '%', '?' and '#' are not kept, so a decoded path holding them cannot be read back as an
        // escape, a query or a fragment.
        bool keep = isAlpha(c) || isDigit(c);
        switch (c) {
        case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/':
        case ':': case ';': case '=': case '@':
            keep = true;
            break;
        default:
            break;
        }
        if (keep) {
            out += c;
        } else {
            // char may be signed, and a negative value would index outside digits. Byte 0xC3 gives
            // digits[12] and digits[3], written "%C3".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

std::string urlString(const Url& u) {
    std::string out;
    if (u.opaque) {
        out = u.scheme + ":" + u.opaqueText;
    } else {
        if (!u.scheme.empty()) out = u.scheme + ":";
        bool authority = false;
        if (!u.scheme.empty() || !u.host.empty() || u.hasUserInfo) {
            // omitHost counts only while host and user info are both absent; setting either on a
            // parsed "x:/p" brings the "//" back.
            if (!(u.omitHost && u.host.empty() && !u.hasUserInfo)) {
                // Always "//": "http://?q" written as "http:?q" would read back as an opaque URL.
                out += "//";
                authority = true;
                if (u.hasUserInfo) out += u.userInfo + "@";
                out += u.host;
            }
        }
        std::string path = escapePath(u.path);
        // Without an authority, a path beginning "//" would read back as one: the
        // second slash is escaped, which decodes to the same path.
        if (!authority && path.size() >= 2 && path[0] == '/' && path[1] == '/') path.replace(1, 1, "%2F");
        // For a Url filled in by hand: host "h" and path "a" must give "h/a", not "ha".
        if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
        // A relative path whose first segment holds a colon would read back as a
        // scheme: that colon is escaped, which decodes to the same path.
        if (out.empty()) {
            // In "a:b/c:d" the segment ends at 3. The colon at 1 is replaced, the text grows by
            // two and the end moves to 5, so the colon in "c:d" lies beyond it and stays. With no
            // '/', the end is npos and every colon is replaced.
            size_t firstEnd = path.find('/');
            for (size_t c = path.find(':'); c < firstEnd && c != std::string::npos; c = path.find(':', c)) {
                path.replace(c, 1, "%3A");
                if (firstEnd != std::string::npos) firstEnd += 2;
            }
        }
        out += path;
    }
    // Opaque URLs come through here too. An empty fragment has no flag of its own, so "a#" is
    // written back as "a".
    if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
    if (!u.fragment.empty()) out += "#" + u.fragment;
    return out;
}

}  // namespace vdl
