// check's requests on Linux and other POSIX systems: libcurl.
#include <curl/curl.h>

#include <mutex>

#include "platform/text.h"
#include "tools/remote.h"

namespace vdl::tool {
namespace {

struct Exchange {
    const RemoteRequest* request;
    RemoteAnswer* answer;
    bool inHeaders = true;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    line = trimSpace(line);
    // A new status line starts the headers of the next response (a redirect's target).
    if (startsWith(line, "HTTP/")) {
        x->answer->headers.clear();
        size_t sp = line.find(' ');
        x->answer->statusText = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        x->answer->headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                        std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    RemoteAnswer& a = *x->answer;
    if (a.body.size() < x->request->keep) a.body.append(data, std::min(n, x->request->keep - a.body.size()));
    if (x->request->sink) x->request->sink(reinterpret_cast<const uint8_t*>(data), n);
    a.bodyBytes += static_cast<int64_t>(n);
    return n;
}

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

Result<RemoteAnswer> remoteRequest(const RemoteRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // One handle per thread: its connections are kept alive for the next request.
    thread_local Easy easy;
    CURL* h = easy.h;
    if (!h) return {{}, newError("libcurl could not start")};
    curl_easy_reset(h);
    RemoteAnswer answer;
    Exchange x{&request, &answer};
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "VendralManifestBuilder");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Byte offsets must stay byte offsets: no content decoding is asked for.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.range.empty()) {
        std::string r = request.range;
        if (startsWith(r, "bytes=")) r = r.substr(6);
        curl_easy_setopt(h, CURLOPT_RANGE, r.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        return {{}, newError("request to " + request.url + " failed: " + (message[0] ? message : curl_easy_strerror(rc)))};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) answer.contentLength = length;
    return {std::move(answer), {}};
}

}  // namespace vdl::tool
