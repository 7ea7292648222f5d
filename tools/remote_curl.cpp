// check's requests on Linux and other POSIX systems: libcurl.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "tools/remote.h"

namespace vdl::tool {
namespace {

using Clock = std::chrono::steady_clock;
// The first request plus ten redirects may run; if the eleventh answer redirects again,
// remoteRequest gives up.
constexpr int kMaxRedirects = 10;

// Both callbacks reach it through their user pointer. It owns nothing and lives on exchange()'s
// stack while the transfer runs.
struct Exchange {
    const RemoteRequest* request;
    RemoteAnswer* answer;
    // Tells exchange() that the resulting CURLE_WRITE_ERROR is expected and the answer stands.
    bool limitReached = false;  // the body was cut at readLimit on purpose
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's own body is not the answer's.
bool redirecting(const RemoteAnswer& a) { return isRedirect(a.status) && !a.header("Location").empty(); }

// Gets one header line per call, not null-terminated. The status must be stored here, since onBody
// needs it through redirecting() before exchange() asks libcurl for the code. The blank closing
// line matches neither branch.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    line = trimSpace(line);
    // A new status line starts the headers of the next response (a redirect's target).
    if (startsWith(line, "HTTP/")) {
        // Within one exchange this drops the headers of an interim answer such as 100 Continue;
        // each redirect gets a fresh RemoteAnswer.
        x->answer->headers.clear();
        size_t sp = line.find(' ');
        // "HTTP/1.1 404 Not Found" leaves "404 Not Found", from which atoi takes 404; without a
        // space the text is empty and the status 0.
        x->answer->statusText = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
        x->answer->status = std::atoi(x->answer->statusText.c_str());
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        x->answer->headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                        std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    RemoteAnswer& a = *x->answer;
    // Reporting a redirect's body as consumed lets the transfer finish normally, with nothing
    // kept, counted or passed to the sink.
    if (redirecting(a)) return n;
    const int64_t limit = x->request->readLimit;
    if (limit >= 0 && a.bodyBytes + static_cast<int64_t>(n) > limit) {
        // With readLimit 10, 8 bytes received and 5 offered, n becomes 2. A chunk that ends
        // exactly at the limit does not set the flag; if another follows, it gives n = 0 and ends
        // the transfer.
        n = static_cast<size_t>(limit - a.bodyBytes);
        x->limitReached = true;
    }
    if (a.body.size() < x->request->keep) a.body.append(data, std::min(n, x->request->keep - a.body.size()));
    if (x->request->sink) x->request->sink(reinterpret_cast<const uint8_t*>(data), n);
    a.bodyBytes += static_cast<int64_t>(n);
    // Fewer bytes than offered ends the transfer.
    return x->limitReached ? 0 : n;
}

// Frees the handle when its thread ends; h is null if libcurl could not create one, which
// remoteRequest checks.
struct Easy {
    CURL* h = curl_easy_init();
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

std::string RemoteAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return "";
}

namespace {

// One exchange, redirects not followed; `location` gets where a redirect leads.
Result<RemoteAnswer> exchange(CURL* h, const RemoteRequest& request, const std::string& url, Clock::time_point deadline,
                              std::string& location) {
    // Drops the previous exchange's options, such as NOBODY or a range, but keeps the open
    // connections.
    curl_easy_reset(h);
    RemoteAnswer answer;
    Exchange x{&request, &answer};
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only what the launcher speaks: a listed or redirected URL of another
    // scheme (file, dict, gopher, ...) is never opened.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_USERAGENT, "VendralManifestBuilder");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // Less than 1 byte a second for 60 seconds ends a stalled transfer, even when no deadline is
    // set.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    if (deadline != Clock::time_point{}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Zero would mean no limit to libcurl, so a deadline already passed becomes 1 ms. Each
        // redirect gets just the time left.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Byte offsets must stay byte offsets: no content decoding is asked for.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.range.empty()) {
        // libcurl adds "bytes=" itself, so "bytes=0-99" is passed on as "0-99"; it copies the
        // string, so r may go out of scope.
        std::string r = request.range;
        if (startsWith(r, "bytes=")) r = r.substr(6);
        curl_easy_setopt(h, CURLOPT_RANGE, r.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.limitReached))
        return {{}, newError("request to " + url + " failed: " + (message[0] ? message : curl_easy_strerror(rc)))};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) answer.contentLength = length;
    location.clear();
    char* next = nullptr;
    // libcurl resolves a relative Location against the request's URL. The text belongs to the
    // handle, so it is copied before the handle's next use.
    if (redirecting(answer) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) location = next;
    return {std::move(answer), {}};
}

}  // namespace

Result<RemoteAnswer> remoteRequest(const RemoteRequest& request) {
    // Global setup must finish before the first handle is made; concurrent callers wait for it
    // here.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // One handle per thread: its connections are kept alive for the next request.
    thread_local Easy easy;
    CURL* h = easy.h;
    if (!h) return {{}, newError("libcurl could not start")};
    const std::string origin(trimSpace(request.url));
    const Clock::time_point deadline = request.timeout.count() > 0 ? Clock::now() + request.timeout : Clock::time_point{};
    std::string url = origin;
    // Redirects are followed here, by the launcher's rules, not by libcurl's.
    for (int redirects = 0;; ++redirects) {
        std::string next;
        auto [answer, err] = exchange(h, request, url, deadline, next);
        if (err) return {{}, err};
        if (next.empty()) return {std::move(answer), {}};
        if (redirects == kMaxRedirects)
            return {{}, newError(format("request to %s stopped after %d redirects", origin.c_str(), kMaxRedirects))};
        // Schemes compare without case, and the current hop's url, not the original one, decides
        // whether this is a step down from https.
        const std::string lower = toLowerAscii(next);
        if (startsWith(toLowerAscii(url), "https:") && !startsWith(lower, "https:"))
            return {{}, newError("request to " + origin + ": refused redirect from https to " + quote(next))};
        if (!startsWith(lower, "http:") && !startsWith(lower, "https:"))
            return {{}, newError("request to " + origin + ": refused redirect to " + quote(next))};
        url = next;
    }
}

}  // namespace vdl::tool
