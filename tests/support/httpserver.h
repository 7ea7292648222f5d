#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests that need exact server
// behaviour: any status and reason phrase, wrong Content-Length, bodies cut
// short or dropped, redirects, stalls and trickles, ranges, keep-alive, and
// acting as a forward proxy (absolute request targets). Every request is recorded.
#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vdl::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServedRequest {
    std::string method;
    std::string target;  // as sent: "/a?b" or, to a proxy, "http://host/a?b"
    std::string path;    // the target's path without query
    HeaderList headers;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
    std::string header(std::string_view name) const;  // first value, name without case; "" when absent
    int headerCount(std::string_view name) const;
};

struct HttpServer;

// One request being answered. Handlers write the response through it.
struct HttpExchange {
    ServedRequest request;
    HttpServer* server = nullptr;
    SOCKET sock = INVALID_SOCKET;
    bool keepAlive = true;  // cleared by close() or a request with "Connection: close"

    // A complete response with a correct Content-Length. An empty reason
    // phrase takes the standard one; "-" sends an empty one ("HTTP/1.1 404 ").
    void respond(int status, std::string_view body = {}, const HeaderList& headers = {}, std::string reason = {});
    // The status line and headers only, exactly as given (no Content-Length added).
    void sendHead(int status, const HeaderList& headers = {}, std::string reason = {});
    // Raw bytes; false when the peer is gone.
    bool send(std::string_view bytes);
    // Sends `bytes` in pieces of `chunk` bytes, `gapMs` apart.
    bool trickle(std::string_view bytes, size_t chunk, int gapMs);
    // Waits; returns early (false) when the server stops.
    bool pause(int ms);
    // Ends the connection after the handler returns (a cut or dropped body).
    void close() { keepAlive = false; }
    // Closes the socket at once with a reset instead of an orderly end.
    void abort();
};

using HttpHandler = std::function<void(HttpExchange&)>;

struct HttpServer {
    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer() { stop(); }

    // Handlers by path (without query); a full absolute target ("http://host/x")
    // may also be registered, for proxy tests. Unknown paths get 404.
    void on(const std::string& path, HttpHandler handler);
    bool start();  // listens on 127.0.0.1 on a free port
    void stop();
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
    std::string hostPort() const;                    // "127.0.0.1:<port>"
    std::vector<ServedRequest> requests() const;
    int connections() const { return accepted.load(); }

    int port = 0;

    // Internals, shared with the connection threads.
    SOCKET listener = INVALID_SOCKET;
    std::thread acceptThread;
    std::vector<std::thread> workers;
    std::vector<SOCKET> open;
    std::map<std::string, HttpHandler> handlers;
    std::vector<ServedRequest> log;
    mutable std::mutex mu;
    std::condition_variable stopping;
    std::atomic<bool> stopped{true};
    std::atomic<int> accepted{0};
};

// Ready-made handlers.
// 200 with `body`; with ranges, "bytes=N-" / "bytes=N-M" gets 206 and
// Content-Range, a start past the end gets 416.
HttpHandler serveBody(std::string body, HeaderList extra = {});
// 200 with `body`, ignoring any Range header.
HttpHandler serveIgnoringRange(std::string body);
// `status` (301, 302, ...) to `location`.
HttpHandler redirectTo(std::string location, int status = 302);
// Any status with a reason phrase and body.
HttpHandler serveStatus(int status, std::string reason = {}, std::string body = {});

// `n` bytes of a repeating, position-dependent pattern (so shifted data shows).
std::string patternBytes(size_t n, size_t offset = 0);

}  // namespace vdl::test
