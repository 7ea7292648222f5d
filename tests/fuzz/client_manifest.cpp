// The full-client manifest decoder: any body decodes or fails cleanly; every
// entry that is not skipped as clutter and passes the client-path policy stays
// inside the client root, and its download URL keeps the entry's host.
#include <cstdint>

#include "config/config.h"
#include "installer/manifest.h"
#include "net/url.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view input = fuzz::asText(data, size);
    auto [m, err] = decodeClientManifest(normalizeJSONBytes(input));
    if (!fuzz::checkDecoded(input, err)) return 0;
    for (const ManifestFile& f : m.Files) {
        if (skipClientMetadataPath(f.Path)) continue;
        auto [clean, perr] = validateClientRelativePath(f.Path);
        if (perr) continue;
        fuzz::checkAcceptedPath(f.Path, clean);
        std::string url = clientDownloadURL(f.URL, clean);
        if (url == f.URL) continue;
        auto [before, berr] = parseUrl(f.URL);
        auto [after, aerr] = parseUrl(url);
        FUZZ_CHECK(!berr && !aerr && before.host == after.host && before.scheme == after.scheme, f.URL, url);
    }
    return 0;
}
