// The HTTP facility against an in-process server with exact behaviour, and
// against the project's nginx when it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "base/text.h"
#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"
#include "version.h"

namespace vdl {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpServer;

// Every test starts without proxy settings from the caller's environment.
struct HttpTest : ::testing::Test {
    // Members are built in the order they are declared and destroyed in reverse, so the proxy
    // variables are overridden before the server exists and until after it is gone.
    test::EnvOverride httpProxy{"HTTP_PROXY", "", true};
    test::EnvOverride httpsProxy{"HTTPS_PROXY", "", true};
    test::EnvOverride noProxy{"NO_PROXY", "", true};
    HttpServer server;
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }
};

// The timeout is the limit for the whole request, body included; the default keeps a test from
// hanging when an answer never completes.
HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"User-Agent", kUserAgent}};
    r.timeout = timeout;
    return r;
}

// The whole body, or the first read error.
Result<std::string> readBody(HttpResponse& resp, size_t chunk = 64 * 1024) {
    std::string out, buf(chunk, '\0');
    for (;;) {
        // A read may return fewer bytes than the buffer holds, so the loop goes on until a read
        // gives 0 bytes without an error, which marks the end.
        auto [n, err] = httpRead(resp, buf.data(), buf.size());
        // What arrived before the error is returned with it, so that a test can compare the
        // partial body.
        if (err) return {out, err};
        if (n == 0) return {out, noError};
        out.append(buf.data(), n);
    }
}

TEST_F(HttpTest, StatusTextIsCodeAndReasonPhrase) {
    struct Case {
        int status;
        std::string reason;  // as the server sends it; "-" sends an empty one
        std::string want;
    } cases[] = {
        {200, "", "200 OK"},
        {404, "", "404 Not Found"},
        {204, "", "204 No Content"},
        {416, "", "416 Requested Range Not Satisfiable"},
        {503, "Realm Maintenance", "503 Realm Maintenance"},
        {404, "-", "404 Not Found"},
    };
    // Each turn registers "/s" anew and so replaces the answer of the turn before. The "-" row
    // shows that the phrase is filled in from the code when the server sends none, while "Realm
    // Maintenance" is kept as sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        server.on("/s", test::serveStatus(c.status, c.reason));
        auto [resp, err] = httpGet(get(server.url("/s")));
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.statusText, c.want);
        auto [body, rerr] = readBody(resp);
        EXPECT_FALSE(rerr) << rerr.text();
        EXPECT_EQ(body, "");
    }
}

TEST_F(HttpTest, SendsCallerHeadersOnlyOnceAndNoEncoding) {
    std::string body = test::patternBytes(5000);
    server.on("/file.bin", test::serveBody(body, {{"X-Realm", "Vendral"}}));
    // The handler is registered without the query, yet the query has to reach the server and stay
    // in finalUrl.
    HttpRequest req = get(server.url("/file.bin?v=1"));
    req.headers.push_back({"Range", "bytes=1000-"});
    auto [resp, err] = httpGet(req);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.statusText, "206 Partial Content");
    // The length is that of the part, not of the file: 5000 bytes from offset 1000 leave 4000.
    EXPECT_EQ(resp.contentLength, 4000);
    // Header names are found whatever their case: the server sent "X-Realm", and the next line
    // asks for "x-realm".
    EXPECT_EQ(resp.header("content-range"), "bytes 1000-4999/5000");
    EXPECT_EQ(resp.header("x-realm"), "Vendral");
    EXPECT_EQ(resp.finalUrl, server.url("/file.bin?v=1"));
    auto [got, rerr] = readBody(resp);
    ASSERT_FALSE(rerr) << rerr.text();
    EXPECT_EQ(got, body.substr(1000));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/file.bin?v=1");
    // The caller's User-Agent has to take the place of one the HTTP library might add, not stand
    // beside it.
    EXPECT_EQ(seen[0].headerCount("User-Agent"), 1);
    EXPECT_EQ(seen[0].header("User-Agent"), "VendralLauncher/2.2.8");
    EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
    // Without this header the server is not invited to compress, which would make lengths and
    // offsets count something other than the file's bytes.
    EXPECT_EQ(seen[0].headerCount("Accept-Encoding"), 0);
}

TEST_F(HttpTest, SendsEscapedPathsAsGiven) {
    // Decoding or escaping the path a second time would show here: %25 would turn into "%" or
    // "%2525", and %2F into a slash.
    const std::string target = "/Data/enUS%20patch/f%C3%A9%25.MPQ?v=3.3.5a&x=%2F";
    server.on("/Data/enUS%20patch/f%C3%A9%25.MPQ", test::serveBody("mpq"));
    // The fragment is for the client alone, so the target seen by the server has to end before the
    // "#".
    auto [resp, err] = httpGet(get(server.url(target) + "#fragment"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readBody(resp).value, "mpq");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, target);
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
    HttpRequest req = get(server.url("/x"));
    // Sent as it is, the line break would end X-Test and start a Host line of its own. The request
    // has to fail before anything goes out, hence the check that the server saw none.
    req.headers.push_back({"X-Test", "a\r\nHost: elsewhere"});
    auto [resp, err] = httpGet(req);
    EXPECT_TRUE(err);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, StreamsALargeBody) {
    // The 17 extra bytes keep the size from being a multiple of the 1 MiB buffer used below, so
    // the end of the body does not fall on a full buffer.
    std::string body = test::patternBytes((3 << 20) + 17);
    server.on("/big", test::serveBody(body));
    auto [resp, err] = httpGet(get(server.url("/big")));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.contentLength, static_cast<int64_t>(body.size()));
    auto [got, rerr] = readBody(resp, 1 << 20);
    ASSERT_FALSE(rerr) << rerr.text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
    // After the end, a further read yields 0 bytes, even with no buffer to write to.
    auto [n, eerr] = httpRead(resp, nullptr, 0);
    EXPECT_EQ(n, 0u);

    // A client archive's first range asks for the whole file, which may pass 4 GiB: its
    // length is not cut to 32 bits (here to 4096 bytes), so the body reads on past that.
    const int64_t huge = (int64_t{1} << 32) + 4096;
    // Only the first 1 MiB of the announced body is sent. The pause then holds the connection
    // open, so the client can read that much before the early close could turn into an error.
    server.on("/huge", [&](HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", std::to_string(huge)}});
        ex.send(body.substr(0, 1 << 20));
        ex.pause(10000);
        ex.close();
    });
    auto [hresp, herr] = httpGet(get(server.url("/huge")));
    ASSERT_FALSE(herr) << herr.text();
    EXPECT_EQ(hresp.contentLength, huge);
    std::string start(1 << 20, '\0');
    // Each turn asks just for what is still lacking, so the loop stops at exactly 1 MiB and does
    // not wait for bytes the server will not send.
    for (size_t have = 0; have < start.size();) {
        auto [got, rerr] = httpRead(hresp, start.data() + have, start.size() - have);
        ASSERT_FALSE(rerr) << rerr.text();
        ASSERT_GT(got, 0u) << "the body ended after " << have << " bytes";
        have += got;
    }
    EXPECT_TRUE(start == body.substr(0, 1 << 20));
}

TEST_F(HttpTest, StopsAtContentLength) {
    server.on("/short", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", "10"}});
        // Twenty bytes arrive under a length of 10; the body has to end after "9", and the rest
        // must not show up as data or as an error.
        ex.send("0123456789ABCDEFGHIJ");
        ex.close();
    });
    auto [resp, err] = httpGet(get(server.url("/short")));
    ASSERT_FALSE(err) << err.text();
    auto [got, rerr] = readBody(resp);
    ASSERT_FALSE(rerr) << rerr.text();
    EXPECT_EQ(got, "0123456789");
}

TEST_F(HttpTest, UnusableContentLengthIsAnError) {
    // Not a number, a negative number, and two lengths that contradict each other: in none of them
    // can the end of the body be known.
    const test::HeaderList cases[] = {
        {{"Content-Length", "12abc"}},
        {{"Content-Length", "-5"}},
        {{"Content-Length", "10"}, {"Content-Length", "20"}},
    };
    for (const auto& headers : cases) {
        SCOPED_TRACE(headers.back().second);
        server.on("/odd", [&](HttpExchange& ex) {
            ex.sendHead(200, headers);
            ex.send("0123456789ABCDEFGHIJ");
            ex.close();
        });
        auto [resp, err] = httpGet(get(server.url("/odd")));
        // The failure may come from httpGet or from reading the body; which of the two notices it
        // is left open.
        Error failure = err ? err : readBody(resp).err;
        EXPECT_TRUE(failure) << "accepted with length " << resp.contentLength;
    }
}

TEST_F(HttpTest, BodyEndingBeforeContentLengthIsAnError) {
    std::string body = test::patternBytes(200000);
    server.on("/closed", [&](HttpExchange& ex) {  // orderly close after part of the body
        ex.sendHead(200, {{"Content-Length", std::to_string(body.size())}});
        ex.send(std::string_view(body).substr(0, 70000));
        ex.close();
    });
    server.on("/reset", [&](HttpExchange& ex) {  // connection reset mid-body
        ex.sendHead(200, {{"Content-Length", std::to_string(body.size())}});
        ex.send(std::string_view(body).substr(0, 70000));
        // A reset can throw away data the receiver has not read yet; the pause gives the first
        // bytes time to get through.
        ex.pause(100);
        ex.abort();
    });
    for (std::string path : {"/closed", "/reset"}) {
        SCOPED_TRACE(path);
        auto [resp, err] = httpGet(get(server.url(path)));
        // The head is complete and valid, so the request itself succeeds; the shortfall shows only
        // while the body is read.
        ASSERT_FALSE(err) << err.text();
        auto [got, rerr] = readBody(resp);
        ASSERT_TRUE(rerr) << "read " << got.size() << " bytes without an error";
        EXPECT_NE(rerr.text().find(server.url(path)), std::string::npos) << rerr.text();
        // Fewer than the 70000 bytes sent may arrive, because of the reset, but those that do must
        // be an unchanged beginning of the body.
        EXPECT_LE(got.size(), 70000u);
        EXPECT_EQ(got, body.substr(0, got.size()));
    }
}

// Answers no server should give end in an error or a plain response, within the limit.
TEST_F(HttpTest, MalformedAnswersAreErrorsNotHangs) {
    // Twenty nines exceed even an unsigned 64-bit number, whose largest value is
    // 18446744073709551615, so the length cannot be stored.
    server.on("/huge-length", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", "99999999999999999999"}});
        ex.send("x");
        ex.close();
    });
    server.on("/garbage", [](HttpExchange& ex) {
        ex.send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
        ex.close();
    });
    server.on("/huge-headers", [](HttpExchange& ex) {  // 8 MB of header lines
        ex.send("HTTP/1.1 200 OK\r\n");
        // send() turns false once the client has given up, which ends the loop early; otherwise
        // 8000 lines of about 1 KB go out.
        for (int i = 0; i < 8000 && ex.send("X-Pad: " + std::string(1000, 'a') + "\r\n"); ++i) {
        }
        ex.close();
    });
    // A redirect to a scheme other than http or https is an error, while a 302 that names no
    // target is handed to the caller as a plain response.
    server.on("/to-ftp", test::redirectTo("ftp://127.0.0.1/manifest.json"));
    server.on("/no-location", test::serveStatus(302, "", "moved somewhere"));
    struct Case {
        const char* path;
        int status;  // 0: an error is expected; -1: an error or any response
    } cases[] = {{"/huge-length", 0}, {"/garbage", 0}, {"/huge-headers", -1}, {"/to-ftp", 0}, {"/no-location", 302}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        auto [resp, err] = httpGet(get(server.url(c.path), 5s));
        Error failure = err ? err : readBody(resp).err;
        // The request may take 5 s; the other 3 s are slack. The body has been read by now, so its
        // time is included.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        if (c.status < 0) continue;  // Windows caps the header block; Wine takes it
        if (c.status == 0) {
            EXPECT_TRUE(failure) << "accepted with status " << resp.status;
        } else {
            EXPECT_FALSE(failure) << failure.text();
            EXPECT_EQ(resp.status, c.status);
        }
    }
}

TEST_F(HttpTest, FollowsUpToTenRedirects) {
    // /hop/0 -> /hop/1 -> ... ; each hop with another status and URL form.
    const int statuses[] = {301, 302, 303, 307, 308};
    // The three forms take turns: 0 points to "/hop/1", 1 to the absolute URL of "/hop/2", and 2
    // to a bare "3", which resolves against "/hop/" to "/hop/3".
    for (int i = 0; i < 12; ++i) {
        std::string next = "/hop/" + std::to_string(i + 1);
        if (i % 3 == 1) next = server.url(next);      // absolute
        else if (i % 3 == 2) next = std::to_string(i + 1);  // relative to /hop/
        // Seen from "/hop/5", ".." leads to the root and "./" drops out, which leaves
        // "/hop/6?from=5"; the fragment is not sent.
        if (i == 5) next = "../hop/./6?from=5#frag";
        server.on("/hop/" + std::to_string(i), test::redirectTo(next, statuses[i % 5]));
    }
    // These two replace the redirects the loop has just registered for 10 and 11, so the chain
    // ends after exactly ten redirects.
    server.on("/hop/10", test::serveBody("arrived"));
    server.on("/hop/11", test::serveBody("arrived"));
    server.on("/loop", test::redirectTo("/loop"));

    auto [resp, err] = httpGet(get(server.url("/hop/0")));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.finalUrl, server.url("/hop/10"));
    auto [body, rerr] = readBody(resp);
    EXPECT_EQ(body, "arrived");
    auto seen = server.requests();
    // The first request and ten redirects make eleven; the limit counts redirects, not requests.
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen[6].target, "/hop/6?from=5");
    EXPECT_EQ(server.connections(), 1);  // redirect bodies are drained, the connection kept
    EXPECT_EQ(seen.back().header("User-Agent"), kUserAgent);

    // Eleven redirects, and a loop, are refused.
    server.on("/hop/10", test::redirectTo("/hop/11"));
    // Hop 10 now redirects as well, so the chain from "/hop/0" needs an eleventh redirect.
    for (std::string path : {"/hop/0", "/loop"}) {
        SCOPED_TRACE(path);
        auto [r2, e2] = httpGet(get(server.url(path)));
        ASSERT_TRUE(e2);
        EXPECT_TRUE(errorIs(e2, errHttpTooManyRedirects));
        // The text names the URL the caller asked for, not the hop at which the request gave up.
        EXPECT_EQ(e2.text(), "request to " + server.url(path) + " stopped after 10 redirects");
    }
}

// A redirect never steps down from https: the rule httpGet applies to every hop
// (no TLS server that Wine trusts is at hand, so the rule is checked on its own).
TEST(HttpRedirect, NeverStepsDownFromHttps) {
    // The URL the request began with; it appears in the error text, while the new address is
    // worked out from the current hop.
    const std::string origin = "https://a.example/start";
    struct Case {
        std::string current, location, next;  // next empty: refused
    };
    // The scheme is compared without regard to case and after blanks are trimmed. A location
    // without a scheme inherits https: "//b.example/z" changes the host, "/z?q=1" the path, and
    // "z" the last segment, giving "/x/z". Moving up from http to https is allowed.
    const Case cases[] = {
        {"https://a.example/x/y", "http://a.example/z", ""},
        {"https://a.example/x/y", "HTTP://a.example/z", ""},
        {"HTTPS://a.example/x/y", "  http://b.example/  ", ""},
        {"https://a.example/x/y", "ftp://a.example/z", ""},
        {"https://a.example/x/y", "https://b.example/z", "https://b.example/z"},
        {"https://a.example/x/y", "//b.example/z", "https://b.example/z"},
        {"https://a.example/x/y", "/z?q=1", "https://a.example/z?q=1"},
        {"https://a.example/x/y", "z", "https://a.example/x/z"},
        {"http://a.example/x/y", "https://a.example/z", "https://a.example/z"},
        {"http://a.example/x/y", "http://b.example/z", "http://b.example/z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current + " -> " + c.location);
        auto [next, err] = followRedirect(c.current, c.location, origin);
        if (c.next.empty()) {
            ASSERT_TRUE(err);
            // rfind with position 0 matches at the start or not at all, so this checks the
            // beginning of the text and leaves the quoted target open.
            EXPECT_EQ(err.text().rfind("request to " + origin + ": refused redirect from https to \"", 0), 0u)
                << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(next, c.next);
        }
    }
}

// Every limit of a request, each in the phase it bounds: the overall deadline
// covers connecting, a silent server, a trickled header block, a redirect and a
// trickled body; the stall limit ends an idle body but not a slow one; the
// connect limit bounds only connecting.
TEST_F(HttpTest, DeadlinesEndEachPhase) {
    // The pause is far longer than the limits in the table, so a request that ends in time was
    // ended by the client.
    server.on("/silent", [](HttpExchange& ex) {  // never answers
        ex.pause(20000);
        ex.close();
    });
    server.on("/trickle", [](HttpExchange& ex) {  // answers, then the body trickles
        ex.sendHead(200, {{"Content-Length", "1000"}});
        // Ten bytes every 100 ms make about 10 s for the whole body: too long for the overall
        // limit of 1.5 s, but with no gap near the stall limit of 10 s.
        ex.trickle(std::string(1000, 'x'), 10, 100);
    });
    // The deadline runs on across the hop and is not started afresh, and the error names
    // "/redirect", the URL asked for.
    server.on("/redirect", test::redirectTo("/silent"));
    // WinHTTP restarts its receive time-outs (under Wine also the one meant for the
    // whole header block) with every byte: only the overall deadline ends this one.
    server.on("/trickled-headers", [](HttpExchange& ex) {
        ex.send("HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 100 && ex.send("X-Pad: a\r\n"); ++i) ex.pause(200);
        ex.close();
    });
    server.on("/stall", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", "100"}});
        ex.send("0123456789");
        ex.pause(20000);
    });
    server.on("/slow-but-alive", [](HttpExchange& ex) {  // gaps shorter than the stall limit
        ex.sendHead(200, {{"Content-Length", "12"}});
        // Six pieces 150 ms apart take longer in total than the 700 ms stall limit, while each gap
        // stays well below it. The limit therefore has to start again with each piece that
        // arrives.
        ex.trickle("slow-but-ok!", 2, 150);
    });

    // A listener whose backlog is full: the handshake goes unanswered.
    SOCKET full = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0 from the zeroed structure, so bind lets the system choose one; getsockname
    // then writes it back for the connects and the URL below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(full, 0), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<SOCKET> fillers;
    // A failed ASSERT leaves the test at once, so a destructor closes the sockets. It holds
    // references and therefore also covers the fillers added after it is built.
    struct Sockets {
        SOCKET& full;
        std::vector<SOCKET>& fillers;
        ~Sockets() {
            for (SOCKET f : fillers) closesocket(f);
            closesocket(full);
        }
    } closeAtEnd{full, fillers};
    // Nobody accepts on this listener, so these connections fill its queue. They are non-blocking
    // because a connect that gets no answer would otherwise hold up the test; their results do not
    // matter.
    for (int i = 0; i < 4; ++i) {
        SOCKET f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(f, FIONBIO, &nonBlocking);
        connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    // The connects above return before their handshakes are done; this gives the queue time to
    // fill.
    Sleep(200);
    const std::string unanswered = format("http://127.0.0.1:%d/manifest.json", ntohs(addr.sin_port));

    // Where the request must end: httpGet fails, httpGet or the body read fails,
    // the body read fails after httpGet succeeded, or nothing fails.
    enum Ends { InRequest, InRequestOrBody, InBody, Never };
    struct Case {
        std::string url;
        // A limit of 0ms means none: the "/slow-but-alive" row has an overall limit of 0 and still
        // completes.
        std::chrono::milliseconds timeout, stallTimeout, connectTimeout;
        Ends ends;
        // Null in the row that never fails; the loop below dereferences it only for rows that
        // expect a failure.
        const Error* kind;         // the failure's kind
        std::string text;          // its whole text; "" not checked
        const char* body;          // what the body read returned; nullptr not checked
        std::chrono::milliseconds atLeast, under;  // zero: not checked
    };
    // Limits are written in their shortest form: 1500ms as "1.5s", 700ms as "700ms".
    const std::string overall = " timed out after 1.5s";
    const Case cases[] = {
        // The overall limit wins over a long stall limit.
        {server.url("/silent"), 1500ms, 10s, 30s, InRequestOrBody, &errHttpTimeout,
         "request to " + server.url("/silent") + overall, nullptr, 1400ms, 5s},
        {server.url("/trickle"), 1500ms, 10s, 30s, InRequestOrBody, &errHttpTimeout,
         "request to " + server.url("/trickle") + overall, nullptr, 1400ms, 5s},
        {server.url("/redirect"), 1500ms, 10s, 30s, InRequestOrBody, &errHttpTimeout,
         "request to " + server.url("/redirect") + overall, nullptr, 1400ms, 5s},
        {server.url("/trickled-headers"), 1500ms, 0ms, 30s, InRequest, &errHttpTimeout, "", nullptr, 0ms, 5s},
        {server.url("/stall"), 0ms, 700ms, 30s, InBody, &errHttpStalled,
         "download of " + server.url("/stall") + " stalled: no data for 700ms", "0123456789", 0ms, 0ms},
        {server.url("/slow-but-alive"), 0ms, 700ms, 30s, Never, nullptr, "", "slow-but-ok!", 0ms, 0ms},
        {unanswered, 0ms, 0ms, 1s, InRequest, &errHttpTimeout, "connecting to " + unanswered + " timed out after 1s",
         nullptr, 0ms, 4s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest req = get(c.url, c.timeout);
        req.stallTimeout = c.stallTimeout;
        req.connectTimeout = c.connectTimeout;
        auto start = std::chrono::steady_clock::now();
        auto [resp, err] = httpGet(req);
        Result<std::string> body;
        // The body is read within the measured time, since for some rows the limit strikes there
        // and not in httpGet.
        if (!err && c.ends != InRequest) body = readBody(resp);
        auto took = std::chrono::steady_clock::now() - start;
        // Rows marked InRequestOrBody pass both branches, because the deadline may show up in
        // either call; the check of the joined failure below covers them.
        if (c.ends == InRequest) {
            ASSERT_TRUE(err);
        } else if (c.ends == InBody || c.ends == Never) {
            ASSERT_FALSE(err) << err.text();
        }
        const Error failure = err ? err : body.err;
        if (c.ends == Never) {
            EXPECT_FALSE(failure) << failure.text();
        } else {
            ASSERT_TRUE(failure);
            EXPECT_TRUE(errorIs(failure, *c.kind)) << failure.text();
        }
        if (!c.text.empty()) {
            EXPECT_EQ(failure.text(), c.text);
        }
        if (c.body) {
            EXPECT_EQ(body.value, c.body);
        }
        // The lower bound shows that the request was not given up early; 1400 ms against a limit
        // of 1500 ms allows for inexact clocks.
        if (c.atLeast > 0ms) {
            EXPECT_GE(took, c.atLeast);
        }
        if (c.under > 0ms) {
            EXPECT_LT(took, c.under);
        }
    }
}

TEST_F(HttpTest, ReusesKeptAliveConnections) {
    server.on("/a", test::serveBody(test::patternBytes(300000)));
    server.on("/b", test::serveStatus(404, "", "missing"));
    for (std::string path : {"/a", "/b", "/a", "/b"}) {
        auto [resp, err] = httpGet(get(server.url(path)));
        ASSERT_FALSE(err) << err.text();
        // A connection can take the next request only when the previous body has been read to its
        // end, the one of the 404 included.
        ASSERT_FALSE(readBody(resp).err);
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The server numbers its connections from 1, so this says that all four requests arrived on
    // the first.
    for (const auto& r : seen) EXPECT_EQ(r.connection, 1) << r.target;
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, ConcurrentRequestsShareTheSessionSafely) {
    // Each file gets its own pattern from the seed i, so a body that reached the wrong thread
    // would not compare equal.
    for (int i = 0; i < 4; ++i) server.on("/f" + std::to_string(i), test::serveBody(test::patternBytes(200000, i)));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // The counter t is captured by value because it changes while the threads start; the rest is
    // shared by reference, which holds since all threads are joined before the test ends.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                // In the same round the four threads ask for four different files, and over five
                // rounds each thread asks for every file, its first one twice.
                int i = (t + k) % 4;
                auto [resp, err] = httpGet(get(server.url("/f" + std::to_string(i))));
                if (err) continue;
                auto [body, rerr] = readBody(resp);
                if (!rerr && body == test::patternBytes(200000, i)) ++good;
            }
        });
    for (auto& th : threads) th.join();
    // Four threads with five requests each; a failed or mixed-up request is not counted and leaves
    // the sum short.
    EXPECT_EQ(good.load(), 20);
}

TEST_F(HttpTest, TransportErrorsNameTheUrl) {
    HttpServer gone;
    ASSERT_TRUE(gone.start());
    std::string url = gone.url("/manifest.json");
    // Starting a server and stopping it again yields a URL whose port was just free, so the
    // connection is refused.
    gone.stop();
    auto [resp, err] = httpGet(get(url, 5s));
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.text(), "request to " + url + " failed: ")) << err.text();
    // The system's error code has to survive beside the text, for callers that look at the number.
    EXPECT_NE(errorCode(err), 0u);
}

TEST_F(HttpTest, EnvironmentProxyAndNoProxy) {
    HttpServer proxy;
    ASSERT_TRUE(proxy.start());
    proxy.on("/manifest.json", test::serveBody("via proxy"));
    proxy.on("/x", test::serveBody("via proxy"));
    std::string direct = "http://localhost:" + std::to_string(server.port) + "/x";
    server.on("/x", test::serveBody("direct"));

    test::EnvOverride viaProxy("HTTP_PROXY", "http://" + proxy.hostPort());
    // Names under ".invalid" never resolve, so "via proxy" proves the proxy was used. An entry
    // with a port matches that port alone, one without matches any port, "*" matches all hosts,
    // and blanks and case are ignored. An entry also covers subdomains: "cdn.vendral.invalid" is
    // tried directly and fails.
    struct Case {
        std::string noProxy, url, want;  // want "" : an error, and nothing reached the proxy
    } cases[] = {
        {"", "http://vendral.invalid/manifest.json", "via proxy"},
        {"example.org", direct, "via proxy"},
        {"localhost:1", direct, "via proxy"},
        {"localhost", direct, "direct"},
        {"*", direct, "direct"},
        {"example.org, LOCALHOST:" + std::to_string(server.port), direct, "direct"},
        {"vendral.invalid", "http://cdn.vendral.invalid/manifest.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noProxy + " " + c.url);
        test::EnvOverride np("NO_PROXY", c.noProxy, c.noProxy.empty());
        // The proxy keeps its requests across the rows, so each row compares with the count from
        // before its own request.
        size_t before = proxy.requests().size();
        auto [resp, err] = httpGet(get(c.url, 5s));
        if (c.want.empty()) {
            EXPECT_TRUE(err);
            EXPECT_EQ(proxy.requests().size(), before);
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        auto [body, rerr] = readBody(resp);
        EXPECT_EQ(body, c.want);
        if (c.want == "via proxy") {
            ASSERT_EQ(proxy.requests().size(), before + 1);
            // The absolute URL, possibly with the default port spelled out.
            std::string target = proxy.requests().back().target;
            // The direct URL already carries a port, so only the other one has a second spelling,
            // with the default port 80 written out.
            std::string withPort = c.url == direct ? c.url : "http://vendral.invalid:80/manifest.json";
            EXPECT_TRUE(target == c.url || target == withPort) << target;
            EXPECT_EQ(proxy.requests().back().header("User-Agent"), kUserAgent);
        } else {
            EXPECT_EQ(proxy.requests().size(), before);
        }
    }
}

TEST_F(HttpTest, HttpsProxyTunnelsOnlyHttps) {
    HttpServer proxy;
    ASSERT_TRUE(proxy.start());
    // A tunnel is asked for with CONNECT and a host with its port instead of a path, so that is
    // the name the handler is registered under.
    proxy.on("vendral.invalid:443", [](HttpExchange& ex) {  // refuses the tunnel
        ex.close();
        ex.respond(403);
    });
    // The value is a bare host and port without a scheme, which has to be accepted as well.
    test::EnvOverride viaProxy("HTTPS_PROXY", proxy.hostPort());
    auto [resp, err] = httpGet(get("https://vendral.invalid/manifest.json", 5s));
    EXPECT_TRUE(err);
    auto seen = proxy.requests();
    // Just one request: the refused tunnel is neither tried again nor replaced by a plain GET to
    // the proxy.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "vendral.invalid:443");

    // Plain http is not sent to the https proxy.
    server.on("/plain", test::serveBody("direct"));
    // HTTP_PROXY is still overridden by the fixture, so this request has no proxy of its own and
    // must not borrow the one for https.
    auto [r2, e2] = httpGet(get(server.url("/plain")));
    ASSERT_FALSE(e2) << e2.text();
    EXPECT_EQ(readBody(r2).value, "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpTest, ProxyCredentialsFromTheProxyUrl) {
    HttpServer proxy;
    ASSERT_TRUE(proxy.start());
    proxy.on("/manifest.json", [](HttpExchange& ex) {
        if (ex.request.header("Proxy-Authorization") == "Basic dXNlcjpwQHNz")  // user:p@ss
            return ex.respond(200, "{}");
        ex.respond(407, "", {{"Proxy-Authenticate", "Basic realm=\"vendral\""}});
    });
    // The password is percent-decoded before it is sent, so "p%40ss" has to arrive as "p@ss". With
    // wrong or no credentials the 407 comes back as an ordinary response, not as an error.
    for (std::string info : {"user:p%40ss@", "user:wrong@", ""}) {
        SCOPED_TRACE(info);
        test::EnvOverride viaProxy("HTTP_PROXY", "http://" + info + proxy.hostPort());
        auto [resp, err] = httpGet(get("http://vendral.invalid/manifest.json"));
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(resp.statusText, info == "user:p%40ss@" ? "200 OK" : "407 Proxy Authentication Required");
    }
    // A proxy the launcher cannot speak to is an error that does not show the password.
    test::EnvOverride socks("HTTP_PROXY", "socks5://user:secret@" + proxy.hostPort());
    auto [resp, err] = httpGet(get("http://vendral.invalid/manifest.json"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("HTTP_PROXY"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("secret"), std::string::npos) << err.text();
}

// The project's nginx (tests/nginx/start), reached through Wine's Z: drive.
TEST_F(HttpTest, NginxServesFilesAndRangesButNotUntrustedTls) {
    std::string port = getEnv("VDL_NGINX_PORT"), root = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || root.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    std::string base = "http://127.0.0.1:" + port;
    if (!test::portAnswers(std::atoi(port.c_str()))) VDL_SKIP_FOR_ENVIRONMENT() << "nginx does not answer on port " << port;
    // Wine shows the Linux root as drive Z:, so "/srv/www" becomes "Z:\srv\www" once the slashes
    // are turned.
    std::string dir = "Z:" + root;
    replaceAll(dir, '/', '\\');
    dir = path::join({dir, "http-test"});
    std::string body = test::patternBytes((1 << 20) + 333);
    test::writeAll(path::join({dir, "blob.bin"}), body);

    auto [resp, err] = httpGet(get(base + "/http-test/blob.bin"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(resp.statusText, "200 OK");
    EXPECT_EQ(resp.contentLength, static_cast<int64_t>(body.size()));
    auto [got, rerr] = readBody(resp);
    ASSERT_FALSE(rerr) << rerr.text();
    EXPECT_TRUE(got == body);

    HttpRequest ranged = get(base + "/http-test/blob.bin");
    // The file has 1048576 + 333 bytes, so this range covers the last 333, and the answer reads
    // "bytes 1048576-1048908/1048909".
    ranged.headers.push_back({"Range", "bytes=1048576-"});
    auto [r2, e2] = httpGet(ranged);
    ASSERT_FALSE(e2) << e2.text();
    EXPECT_EQ(r2.statusText, "206 Partial Content");
    EXPECT_EQ(r2.header("Content-Range"), format("bytes 1048576-%zu/%zu", body.size() - 1, body.size()));
    auto [part, perr] = readBody(r2);
    ASSERT_FALSE(perr) << perr.text();
    EXPECT_TRUE(part == body.substr(1048576));

    // Changes the Range header added last. Offsets count from 0, so a start equal to the size lies
    // one past the last byte and cannot be served.
    ranged.headers.back().second = format("bytes=%zu-", body.size());
    auto [r3, e3] = httpGet(ranged);
    ASSERT_FALSE(e3) << e3.text();
    EXPECT_EQ(r3.statusText, "416 Requested Range Not Satisfiable");

    auto [r4, e4] = httpGet(get(base + "/http-test/missing.bin"));
    ASSERT_FALSE(e4) << e4.text();
    EXPECT_EQ(r4.statusText, "404 Not Found");

    // The same files over TLS with a self-signed certificate: refused, not read.
    std::string tlsPort = getEnv("VDL_NGINX_TLS_PORT");
    // Unless told otherwise, the TLS port is taken to be the plain one plus 1000, for example 9080
    // for 8080.
    if (tlsPort.empty()) tlsPort = std::to_string(atoi(port.c_str()) + 1000);
    std::string tls = "https://127.0.0.1:" + tlsPort + "/http-test/blob.bin";
    // Refused for its certificate: a server is there, and it speaks TLS.
    ASSERT_TRUE(test::portAnswers(std::atoi(tlsPort.c_str()))) << "nothing listens on " << tlsPort;
    auto [r5, e5] = httpGet(get(tls, 5s));
    ASSERT_TRUE(e5) << "an untrusted certificate was accepted: " << r5.statusText;
    EXPECT_TRUE(startsWith(e5.text(), "request to " + tls + " failed: ")) << e5.text();
    // A failure of TLS itself (Wine's schannel ends the handshake: the secure channel error), not of connecting.
    const uint32_t code = errorCode(e5);
    EXPECT_TRUE(code == 12175 /* ERROR_WINHTTP_SECURE_FAILURE */ || code == 12157 /* SECURE_CHANNEL_ERROR */ ||
                code == 12045 /* INVALID_CA */)
        << code << ": " << e5.text();
    (void)removeAll(dir);
}

}  // namespace
}  // namespace vdl
