#pragma once
// HTTP and HTTPS GET on WinHTTP: one process-wide session (kept-alive
// connections are reused), redirects up to 10, proxies from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (else the system's setting), standard certificate
// checks, no content decoding (range offsets stay byte offsets).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vdl {

struct HttpRequest {
    std::string url;
    std::string method = "GET";  // "HEAD" asks for the headers alone (the body is never read)
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given (User-Agent included)
    // Overall limit covering connection, request, headers and the whole body; zero: none.
    std::chrono::milliseconds timeout{0};
    // Without an overall limit: how long connecting may take.
    std::chrono::milliseconds connectTimeout{30000};
    // Zero: none. Otherwise a body read that receives nothing for this long fails.
    std::chrono::milliseconds stallTimeout{0};
    // Zero: none. With a stall limit, a body must also keep this rate: fewer than
    // minBytesPerSecond x stallTimeout bytes over a stretch of stallTimeout spent
    // waiting for them fails (errHttpTooSlow), so a trickle cannot hold a transfer
    // for ever. Time the caller spends away from httpRead does not count.
    int64_t minBytesPerSecond = 0;
};

// An open response; the body is read with httpRead and released with httpClose
// (or on destruction).
struct HttpResponse {
    int status = 0;
    std::string statusText;       // "404 Not Found": code, space, reason phrase
    int64_t contentLength = -1;   // -1 when the server did not say
    std::vector<std::pair<std::string, std::string>> headers;
    std::string finalUrl;    // after redirects
    std::string requestUrl;  // as requested, for messages

    void* session = nullptr;  // internal handles (HINTERNET)
    void* connection = nullptr;
    void* request = nullptr;
    std::chrono::steady_clock::time_point deadline{};  // zero: none
    std::chrono::milliseconds timeout{0};              // the request's overall limit, for messages
    std::chrono::milliseconds stallTimeout{0};
    int64_t minBytesPerSecond = 0;
    std::chrono::nanoseconds windowWaited{0};  // spent waiting in httpRead since the rate window began
    int64_t windowBytes = 0;                   // received since then
    int64_t received = 0;  // body bytes delivered so far
    bool ended = false;    // the whole body has been delivered
    long long readTimeoutSet = -1;  // the body-read time-out last given to WinHTTP, ms

    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    HttpResponse(HttpResponse&& o) noexcept;
    HttpResponse& operator=(HttpResponse&& o) noexcept;
    ~HttpResponse();

    std::string header(std::string_view name) const;  // first value, name without case
};

// Recognisable causes (errorIs) of the errors below.
extern const Error errHttpTimeout;         // the overall limit passed
extern const Error errHttpStalled;         // no body data for stallTimeout
extern const Error errHttpTooSlow;         // under minBytesPerSecond for stallTimeout
extern const Error errHttpTooManyRedirects;

// Sends the GET and waits for the final response (redirects followed). Any
// status is a response, not an error; transport failures, time-outs, the
// redirect limit and an https-to-http redirect are errors naming the URL.
Result<HttpResponse> httpGet(const HttpRequest& request);
// Where a redirect from `current` to its Location header `location` leads; a
// step down from https to anything else is refused, naming the first request `origin`.
Result<std::string> followRedirect(const std::string& current, const std::string& location,
                                   const std::string& origin);
// Reads up to `size` body bytes; 0 at the end of the body. A connection that
// ends before Content-Length bytes arrived is an error, never a clean end.
Result<size_t> httpRead(HttpResponse& response, void* buffer, size_t size);
void httpClose(HttpResponse& response);
// Reads the body up to `cap` bytes; what lies beyond is left unread.
Result<std::string> httpReadCapped(HttpResponse& response, size_t cap);

}  // namespace vdl
