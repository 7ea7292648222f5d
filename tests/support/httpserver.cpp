/*
 * A small HTTP/1.1 server on the loopback address, whose replies are scripted by handlers
 * registered per path. One thread accepts connections and gives each its own worker, which reads
 * requests in turn, logs them, and runs the matching handler on an HttpExchange that writes
 * straight to the socket. The mutex mu guards the handlers, the log and the list of open sockets,
 * and also serves the condition variable that cuts pauses short. Call start() before url() or
 * hostPort(), since the port is known only then; stop() ends the accept thread first and the
 * workers after it. The functions at the end build ready-made handlers and test data.
 */
#include "tests/support/httpserver.h"

#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace vdl::test {

namespace {

const char* reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 410: return "Gone";
        case 416: return "Requested Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

// An empty reason picks the usual phrase for the status, while "-" sends none at all: 404 with "-"
// gives "HTTP/1.1 404 " and the line end.
std::string statusLine(int status, const std::string& reason) {
    if (reason == "-") return "HTTP/1.1 " + std::to_string(status) + " \r\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? reasonFor(status) : reason) + "\r\n";
}

// The static initialiser runs once even when several threads arrive together. Its result is not
// checked here: if startup failed, socket() fails too and start() returns false.
void winsockOnce() {
    static bool done = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)done;
}

// The first match wins, whatever its letter case. A missing header and one with an empty value
// both come back as an empty string; headerCount tells them apart.
std::string findHeader(const HeaderList& headers, std::string_view name) {
    for (auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

// Parses "METHOD target HTTP/1.1\r\nName: value\r\n..." (without the blank line).
bool parseHead(const std::string& head, ServedRequest& r) {
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto fields = splitFields(line);
    if (fields.size() != 3) return false;
    r.method = fields[0];
    r.target = fields[1];
    std::string rest = r.target;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    r.path = rest.substr(0, rest.find('?'));
    size_t pos = lineEnd;
    // pos stands on the line break before the next header, so adding 2 moves to its first
    // character. With no headers lineEnd is npos and the loop is skipped.
    while (pos != std::string::npos && pos + 2 <= head.size()) {
        pos += 2;
        size_t end = head.find("\r\n", pos);
        std::string h = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(std::string(trimSpace(h.substr(0, colon))), std::string(trimSpace(h.substr(colon + 1))));
    }
    return true;
}

// Takes the socket off the open list. This comes before closesocket, because the system may reuse
// a closed handle's number and stop() would then shut down a stranger's socket.
void forget(HttpServer* s, SOCKET sock) {
    std::lock_guard lock(s->mu);
    for (auto it = s->open.begin(); it != s->open.end(); ++it)
        if (*it == sock) {
            s->open.erase(it);
            break;
        }
}

// recv that gives up when the server stops (Wine does not wake a blocked recv
// on shutdown from another thread, and clients keep idle connections open).
int receive(HttpServer* s, SOCKET sock, char* buf, int size) {
    while (!s->stopped) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        // Waits 50 ms at a time, which bounds how long a quiet connection takes to notice that the
        // server has stopped.
        timeval tv{0, 50000};
        int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready < 0) return -1;
        if (ready > 0) return recv(sock, buf, size, 0);
    }
    return -1;
}

void serveConnection(HttpServer* s, SOCKET sock, int id) {
    // Lives across requests: bytes that arrive behind one request are kept as the start of the
    // next one.
    std::string buf;
    while (!s->stopped) {
        size_t end;
        bool gone = false;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            char tmp[8192];
            int n = receive(s, sock, tmp, sizeof tmp);
            // A head that passes 1 MiB without its blank line ends the connection, so the buffer
            // can't grow without limit.
            if (n <= 0 || buf.size() > (1 << 20)) {
                gone = true;
                break;
            }
            buf.append(tmp, n);
        }
        if (gone) break;
        ServedRequest req;
        req.connection = id;
        bool ok = parseHead(buf.substr(0, end), req);
        buf.erase(0, end + 4);
        if (!ok) break;
        // GET carries no body, but a stray one must not be read as the next request.
        if (auto cl = findHeader(req.headers, "Content-Length"); !cl.empty()) {
            size_t want = std::strtoull(cl.c_str(), nullptr, 10);
            while (buf.size() < want) {
                char tmp[8192];
                int n = receive(s, sock, tmp, sizeof tmp);
                if (n <= 0) break;
                buf.append(tmp, n);
            }
            buf.erase(0, std::min(want, buf.size()));
        }
        // The handler is copied under the lock and run after it is released. It may then call
        // pause(), which takes mu itself, and a test may replace the handler meanwhile.
        HttpHandler handler;
        {
            std::lock_guard lock(s->mu);
            // Logged before the handler runs, so requests() shows a request whose reply is still
            // under way.
            s->log.push_back(req);
            // The full target is tried first: a handler for "/a?x=1" wins over one for "/a", which
            // answers the other queries.
            auto it = s->handlers.find(req.target);
            if (it == s->handlers.end()) it = s->handlers.find(req.path);
            if (it != s->handlers.end()) handler = it->second;
        }
        HttpExchange ex;
        ex.request = std::move(req);
        ex.server = s;
        ex.sock = sock;
        if (equalFold(findHeader(ex.request.headers, "Connection"), "close")) ex.keepAlive = false;
        if (handler)
            handler(ex);
        else
            ex.respond(404, "not found\n");
        // abort() has already taken the socket off the list and closed it, so the clean-up below
        // must not run again.
        if (ex.sock == INVALID_SOCKET) return;  // aborted by the handler
        if (!ex.keepAlive) break;
    }
    forget(s, sock);
    shutdown(sock, SD_SEND);
    closesocket(sock);
}

}  // namespace

std::string ServedRequest::header(std::string_view name) const { return findHeader(headers, name); }

int ServedRequest::headerCount(std::string_view name) const {
    int n = 0;
    for (auto& [k, v] : headers) n += equalFold(k, name) ? 1 : 0;
    return n;
}

// Sends a complete reply. Content-Length is added here, so the client can find the end of the body
// on a connection that stays open; the caller's headers should not carry their own.
void HttpExchange::respond(int status, std::string_view body, const HeaderList& headers, std::string reason) {
    std::string out = statusLine(status, reason);
    for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    send(out);
}

// Adds no Content-Length and no Connection header: the handler states the length it wants and
// sends the body itself with send() or trickle().
void HttpExchange::sendHead(int status, const HeaderList& headers, std::string reason) {
    std::string out = statusLine(status, reason);
    for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    send(out);
}

bool HttpExchange::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (sock == INVALID_SOCKET) return false;
        // One call may take only part of the bytes, so the loop goes on from what was accepted.
        // The 1 MiB cap also keeps the length within an int.
        int n = ::send(sock, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sends pieces of at most chunk bytes with a pause between them, none after the last: 10 bytes
// with chunk 4 go out as 4, 4 and 2 with two pauses. The chunk must be above 0, or no piece would
// ever shorten the rest.
bool HttpExchange::trickle(std::string_view bytes, size_t chunk, int gapMs) {
    while (!bytes.empty()) {
        size_t n = std::min(chunk, bytes.size());
        if (!send(bytes.substr(0, n))) return false;
        bytes.remove_prefix(n);
        if (!bytes.empty() && !pause(gapMs)) return false;
    }
    return true;
}

bool HttpExchange::pause(int ms) {
    std::unique_lock lock(server->mu);
    // wait_for gives the predicate's value, so the result is true when the full time passed and
    // false when the server stopped first.
    return !server->stopping.wait_for(lock, std::chrono::milliseconds(ms), [&] { return server->stopped.load(); });
}

void HttpExchange::abort() {
    if (sock == INVALID_SOCKET) return;
    forget(server, sock);
    linger l{1, 0};  // a reset, not an orderly end
    setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closesocket(sock);
    sock = INVALID_SOCKET;
    keepAlive = false;
}

void HttpServer::on(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(mu);
    handlers[path] = std::move(handler);
}

bool HttpServer::start() {
    winsockOnce();
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname reads back below; servers in
    // parallel test runs don't collide.
    addr.sin_port = 0;
    int len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closesocket(listener);
        listener = INVALID_SOCKET;
        return false;
    }
    port = ntohs(addr.sin_port);
    // Cleared before the thread starts, since the accept loop drops a connection and ends when it
    // sees the flag set.
    stopped = false;
    acceptThread = std::thread([this] {
        for (;;) {
            SOCKET c = accept(listener, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            if (stopped) {
                closesocket(c);
                return;
            }
            // A client that stops reading must not hold a handler (and stop()) forever.
            DWORD sendLimit = 10000;
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLimit), sizeof sendLimit);
            int id = ++accepted;
            // Held until the worker is stored. A worker that ends at once waits for mu in
            // forget(), and by then its socket is already on the list.
            std::lock_guard lock(mu);
            open.push_back(c);
            workers.emplace_back(serveConnection, this, c, id);
        }
    });
    return true;
}

void HttpServer::stop() {
    // The exchange makes a second call return at once, so a test may stop the server by hand and
    // again in its teardown.
    if (stopped.exchange(true)) return;
    {
        // The flag is set before this lock is taken, so a pausing handler either sees it in its
        // predicate or is already waiting and gets the wake-up.
        std::lock_guard lock(mu);
        stopping.notify_all();
    }
    // Closing the listener makes the blocked accept() fail, which ends the accept thread. Once
    // that is joined, no new worker or open socket can appear.
    closesocket(listener);
    listener = INVALID_SOCKET;
    if (acceptThread.joinable()) acceptThread.join();
    {
        std::lock_guard lock(mu);
        for (SOCKET c : open) shutdown(c, SD_BOTH);  // wakes the threads blocked in recv
    }
    // Joined without mu, because each worker that closes its own socket needs mu in forget() on
    // the way out.
    for (auto& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
}

std::string HttpServer::url(const std::string& path) const { return "http://" + hostPort() + path; }

std::string HttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port); }

std::vector<ServedRequest> HttpServer::requests() const {
    std::lock_guard lock(mu);
    return log;
}

// The handler owns its copy of the body and only reads it, so several connections can run it at
// once. A missing Range, or one in a unit other than bytes, gets the whole body with 200.
HttpHandler serveBody(std::string body, HeaderList extra) {
    return [body = std::move(body), extra = std::move(extra)](HttpExchange& ex) {
        std::string range = ex.request.header("Range");
        if (!startsWith(range, "bytes=")) return ex.respond(200, body, extra);
        std::string spec = range.substr(6);
        // Several ranges: one multipart/byteranges body, as nginx answers them.
        if (spec.find(',') != std::string::npos) {
            const std::string boundary = "vdltestboundary";
            std::string out;
            // For "0-3,8-9" the first comma is at 3, so the next range starts at 4; with no comma
            // left the end is the length, 7, and at becomes 8, which ends the loop.
            for (size_t at = 0; at < spec.size();) {
                size_t comma = std::min(spec.find(',', at), spec.size());
                unsigned long long a = 0, b = 0;
                // Stricter than the single range below: each range needs both ends inside the
                // body, and one bad range refuses the whole request.
                if (std::sscanf(spec.substr(at, comma - at).c_str(), "%llu-%llu", &a, &b) != 2 || b < a ||
                    b >= body.size())
                    return ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
                out += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                       std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(body.size()) + "\r\n\r\n" +
                       body.substr(a, b - a + 1);
                at = comma + 1;
            }
            out += "\r\n--" + boundary + "--\r\n";
            HeaderList h = extra;
            h.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
            return ex.respond(206, out, h);
        }
        auto dash = spec.find('-');
        // A suffix range such as "-500" is not served as a range; the whole body goes out with
        // 200.
        if (dash == std::string::npos || dash == 0) return ex.respond(200, body, extra);
        uint64_t first = std::strtoull(spec.c_str(), nullptr, 10);
        // An open end as in "100-" means the last byte. For an empty body the subtraction wraps
        // round, but the check below answers 416 before last is used.
        uint64_t last = dash + 1 < spec.size() ? std::strtoull(spec.c_str() + dash + 1, nullptr, 10) : body.size() - 1;
        if (first >= body.size())
            return ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
        // An end past the body is cut back: "4-99" of 10 bytes becomes "bytes 4-9/10" and sends 6
        // bytes.
        last = std::min<uint64_t>(last, body.size() - 1);
        HeaderList h = extra;
        h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(body.size()));
        ex.respond(206, std::string_view(body).substr(first, last - first + 1), h);
    };
}

HttpHandler serveIgnoringRange(std::string body) {
    return [body = std::move(body)](HttpExchange& ex) { ex.respond(200, body); };
}

HttpHandler redirectTo(std::string location, int status) {
    return [location = std::move(location), status](HttpExchange& ex) {
        ex.respond(status, "moved\n", {{"Location", location}});
    };
}

HttpHandler serveStatus(int status, std::string reason, std::string body) {
    return [status, reason = std::move(reason), body = std::move(body)](HttpExchange& ex) {
        ex.respond(status, body, {}, reason);
    };
}

// Each byte depends only on its position p = offset + i, so a block made with offset 1000 equals
// the part of a longer pattern that starts at 1000. The shifted terms keep the data from repeating
// every 256 bytes: position 300 gives 2100 + 1 + 0 = 2101, low byte 53, where position 44 gives
// 308, low byte 52.
std::string patternBytes(size_t n, size_t offset) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        size_t p = offset + i;
        s[i] = static_cast<char>((p * 7 + (p >> 8) + (p >> 16)) & 0xFF);
    }
    return s;
}

}  // namespace vdl::test
