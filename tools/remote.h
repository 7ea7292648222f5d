#pragma once
// What `check` asks of a web server, in two implementations: libcurl on Linux
// (remote_curl.cpp) and the launcher's own HTTP code on Windows (remote_win.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vdl::tool {

struct RemoteRequest {
    std::string method = "GET";  // or "HEAD"
    std::string url;
    std::string range;           // the Range header's value, or empty
    size_t keep = 0;             // body bytes kept in the answer; the rest is read and dropped
    int64_t readLimit = -1;      // reading stops once this many body bytes arrived; -1: none
    // Covers every redirect, the headers and the body; zero: none.
    std::chrono::milliseconds timeout{0};
    std::function<void(const uint8_t*, size_t)> sink;  // every body byte, when set
};

struct RemoteAnswer {
    int status = 0;
    std::string statusText;      // "404 Not Found"
    int64_t contentLength = -1;  // -1 when the server did not say
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // the first `keep` bytes
    int64_t bodyBytes = 0;       // bytes of body received (at most readLimit)
    std::string header(std::string_view name) const;  // the first value, name without case
};

// Sends the request, follows redirects as the launcher does (http and https
// only, never from https down to http, at most 10) and reads the body up to
// readLimit. A transport failure or the time limit is an error; any status is an
// answer. Safe from several threads.
Result<RemoteAnswer> remoteRequest(const RemoteRequest& request);

}  // namespace vdl::tool
