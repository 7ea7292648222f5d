// The URL parser and writer: any bytes parse or fail cleanly; a parsed URL
// written out parses again to the same fields, and writing is then stable; a
// manifest's address key is stable too.
#include <cstdint>

#include "net/url.h"
#include "tests/fuzz/check.h"
#include "updater/freshness.h"
#include "updater/policy.h"

namespace vdl {
namespace {

std::string fields(const Url& u) {
    return format("scheme=%s userinfo=%d:%s host=%s path=%s query=%d:%s fragment=%s opaque=%d:%s",
                  quote(u.scheme).c_str(), u.hasUserInfo, quote(u.userInfo).c_str(), quote(u.host).c_str(),
                  quote(u.path).c_str(), u.forceQuery, quote(u.rawQuery).c_str(), quote(u.fragment).c_str(), u.opaque,
                  quote(u.opaqueText).c_str());
}

}  // namespace
}  // namespace vdl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view raw = fuzz::asText(data, size);
    auto [u, err] = parseUrl(raw);
    // The escaper is total: every byte comes out as itself or as %XX.
    std::string escaped = escapePath(raw);
    FUZZ_CHECK(escaped.size() >= raw.size() && escaped.size() <= 3 * raw.size(), raw, escaped);

    // The updater rule on the trimmed text: an accepted URL is a plain http(s) URL with a host.
    Error rule = validateUpdateURL(std::string(raw));
    if (!rule) {
        auto [t, terr] = parseUrl(trimSpace(raw));
        FUZZ_CHECK(!terr && (t.scheme == "http" || t.scheme == "https") && !t.hasUserInfo && !t.opaque &&
                       !trimSpace(t.hostname()).empty(),
                   raw, fields(t));
        // WinHTTP reads the authority as everything up to the first "/": it must
        // begin with the host seen here and hold no user information.
        std::string_view text = trimSpace(raw);
        size_t start = text.find("//") + 2;
        std::string_view authority = text.substr(start, text.find('/', start) - start);
        FUZZ_CHECK(authority.substr(0, t.host.size()) == t.host && authority.find('@') == std::string_view::npos, raw,
                   authority);
        // A manifest's address key names one address: read back as an http URL, it
        // gives itself (unless a fragment kept white space at the end of a query).
        if (t.scheme == "http") {
            std::string key = manifestAddressKey(raw);
            if (trimSpace(key).size() == key.size())
                FUZZ_CHECK(manifestAddressKey("http://" + key) == key, raw, key);
        }
    }
    if (err) return 0;
    std::string written = urlString(u);
    auto [again, aerr] = parseUrl(written);
    FUZZ_CHECK(!aerr, raw, written + " -> " + aerr.text());
    FUZZ_CHECK(fields(again) == fields(u), raw, written + "\n  " + fields(u) + "\n  " + fields(again));
    FUZZ_CHECK(urlString(again) == written, raw, written + " != " + urlString(again));
    FUZZ_CHECK(again.hostname() == u.hostname() && again.port() == u.port(), raw, written);
    // What the updater rule accepts, it accepts again once written out.
    if (!rule) FUZZ_CHECK(!validateUpdateURL(written), raw, written);
    return 0;
}
