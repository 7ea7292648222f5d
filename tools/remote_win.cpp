// check's requests on Windows: the launcher's own HTTP code (WinHTTP).
#include <algorithm>
#include <chrono>
#include <memory>

#include "net/http.h"
#include "base/text.h"
#include "tools/remote.h"

namespace vdl::tool {

// Carries a request over to the launcher's HTTP layer and copies the reply into a RemoteAnswer,
// whose headers can then be looked up by name. The body is pulled in blocks of up to 1 MiB, each
// going to the kept prefix and the sink. A HEAD request skips that loop, and a read error discards
// the partial answer.
std::string RemoteAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return "";
}

Result<RemoteAnswer> remoteRequest(const RemoteRequest& request) {
    HttpRequest req;
    req.url = request.url;
    req.method = request.method;
    req.headers.emplace_back("User-Agent", "VendralManifestBuilder");
    if (!request.range.empty()) req.headers.emplace_back("Range", request.range);
    req.stallTimeout = std::chrono::milliseconds(60000);
    req.timeout = request.timeout;
    auto [resp, err] = httpGet(req);
    if (err) return {{}, err};
    RemoteAnswer a;
    a.status = resp.status;
    a.statusText = resp.statusText;
    a.contentLength = resp.contentLength;
    a.headers = resp.headers;
    if (request.method != "HEAD") {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 20]);
        for (;;) {
            size_t want = 1 << 20;
            // With a readLimit of 1.5 MiB and full reads, want is 1048576, then 524288, then 0,
            // which ends the loop; a limit of 0 reads nothing.
            if (request.readLimit >= 0)
                want = static_cast<size_t>(std::min<int64_t>(want, request.readLimit - a.bodyBytes));
            if (want == 0) break;  // the rest is never read
            auto [n, rerr] = httpRead(resp, buf.get(), want);
            if (rerr) return {{}, rerr};
            if (n == 0) break;
            if (a.body.size() < request.keep)
                a.body.append(reinterpret_cast<const char*>(buf.get()), std::min(n, request.keep - a.body.size()));
            if (request.sink) request.sink(buf.get(), n);
            a.bodyBytes += static_cast<int64_t>(n);
        }
    }
    httpClose(resp);
    return {std::move(a), {}};
}

}  // namespace vdl::tool
