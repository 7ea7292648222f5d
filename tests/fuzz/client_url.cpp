// clientDownloadURL: the input is a URL, a line feed and a manifest path. A
// rewritten URL keeps the scheme, user information, host, query and fragment
// (so the manifest's host rule still holds), points into the web-alias copy
// and ends with the web-safe path; an acceptable updater URL stays acceptable.
#include <cstdint>

#include "installer/manifest.h"
#include "net/url.h"
#include "tests/fuzz/check.h"
#include "updater/policy.h"

namespace vdl {
namespace {

void checkRewrite(const std::string& raw, const std::string& rel, std::string_view input) {
    std::string out = clientDownloadURL(raw, rel);
    if (out == raw) return;
    auto [before, berr] = parseUrl(raw);
    FUZZ_CHECK(!berr, input, "an unparsable URL was rewritten: " + out);
    auto [after, aerr] = parseUrl(out);
    FUZZ_CHECK(!aerr, input, out + " -> " + aerr.text());
    FUZZ_CHECK(after.scheme == before.scheme && after.host == before.host && after.hostname() == before.hostname() &&
                   after.hasUserInfo == before.hasUserInfo && after.userInfo == before.userInfo &&
                   after.rawQuery == before.rawQuery && after.fragment == before.fragment,
               input, out);
    FUZZ_CHECK(toLowerAscii(after.path).find("/_vdlweb/") != std::string::npos, input, out);
    std::string safe = webSafeClientRel(rel).first;
    FUZZ_CHECK(endsWith(after.path, "/_vdlweb/" + safe), input, out + " does not end with " + safe);
    if (!validateUpdateURL(raw)) FUZZ_CHECK(!validateUpdateURL(out), input, out);
}

}  // namespace
}  // namespace vdl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view input = fuzz::asText(data, size);
    size_t cut = input.find('\n');
    std::string raw(input.substr(0, cut));
    std::string rel = cut == std::string_view::npos ? "" : std::string(input.substr(cut + 1));
    checkRewrite(raw, rel, input);
    // The synchronisation passes the validated, cleaned path.
    if (auto [clean, err] = validateClientRelativePath(rel); !err) checkRewrite(raw, clean, input);
    return 0;
}
