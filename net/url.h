#pragma once
// A small URL parser and writer with the rules the launcher relies on. Pure.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

struct Url {
    std::string scheme;       // lower-case
    bool hasUserInfo = false; // true even for an empty user part ("http://@host/")
    std::string userInfo;     // as written
    std::string host;         // host and port as written: "example.com:8080", "[::1]:80"
    std::string path;         // decoded
    std::string rawQuery;     // after '?', as written
    bool forceQuery = false;  // a '?' with nothing after it
    std::string fragment;     // after '#', as written
    bool opaque = false;      // "scheme:rest" without "//"
    bool omitHost = false;    // "scheme:/path": written back without "//"
    std::string opaqueText;

    // The host without port and brackets.
    std::string hostname() const;
    // The port as written, or empty.
    std::string port() const;
};

// Parses an absolute or relative URL reference. Errors for control characters,
// bad percent-escapes, a bad port or a malformed bracketed host.
Result<Url> parseUrl(std::string_view raw);
// Writes the URL out again; the path is escaped with escapePath.
std::string urlString(const Url& u);
// Percent-encodes a decoded path: letters, digits, - _ . ~ $ & + , / : ; = @ stay,
// every other byte becomes %XX with upper-case hexadecimal digits.
std::string escapePath(std::string_view decodedPath);

}  // namespace vdl
