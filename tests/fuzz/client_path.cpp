// The client-path policy and its helpers: an accepted path stays inside the
// client root, carries no Windows name pitfall and never names the download
// folder; the metadata filter and the web-safe rewrite are total, and the filter
// also knows a path by the name it reaches once cleaned.
#include <cstdint>

#include "installer/manifest.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string input(fuzz::asText(data, size));
    (void)skipClientMetadataPath(input);
    auto [safe, changed] = webSafeClientRel(input);
    FUZZ_CHECK(safe.find('\\') == std::string::npos, input, safe);
    // Only dot-leading names change, and only their first byte.
    FUZZ_CHECK(safe.size() == trimSpace(input).size(), input, safe);

    std::string clean = fuzz::checkPolicy(input, validateClientRelativePath);
    if (clean.empty()) return 0;
    FUZZ_CHECK(!equalFold(fuzz::firstName(clean), ".vdl-download"), input, clean);
    // A path that lands on a name the filter leaves out is left out itself.
    FUZZ_CHECK(!skipClientMetadataPath(clean) || skipClientMetadataPath(input), input, clean);
    // The web-safe form of an accepted path has no dot-leading segment left.
    auto [safeClean, c2] = webSafeClientRel(clean);
    for (size_t start = 0; start <= safeClean.size();) {
        size_t end = safeClean.find('/', start);
        if (end == std::string::npos) end = safeClean.size();
        FUZZ_CHECK(end == start || safeClean[start] != '.', input, safeClean);
        start = end + 1;
    }
    return 0;
}
