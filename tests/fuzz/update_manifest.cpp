// The update manifest decoder: any body decodes or fails cleanly, and every
// path it carries that the update-path policy accepts stays inside the client
// root without a Windows name pitfall; mirrors only ever replace the base URL.
#include <cstdint>

#include "config/config.h"
#include "tests/fuzz/check.h"
#include "updater/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view input = fuzz::asText(data, size);
    auto [m, err] = decodeManifest(normalizeJSONBytes(input));
    if (!fuzz::checkDecoded(input, err)) return 0;
    auto checkPath = [&](const std::string& p) {
        if (auto [clean, perr] = validateRelativeUpdatePath(p); !perr) fuzz::checkAcceptedPath(p, clean);
    };
    for (const ManifestFile& f : m.Files) {
        checkPath(f.Path);
        (void)validateUpdateURL(f.URL);
    }
    for (const std::string& d : m.Delete) checkPath(d);
    // Decoding never vouches for a signature, and a file on a mirror stays below that mirror.
    FUZZ_CHECK(!m.SignatureVerified, input, "a decoded manifest claims a verified signature");
    if (auto [mirrors, merr] = checkMirrorList(m.BaseURL, m.Mirrors, "update"); !merr) {
        for (const std::string& mirror : mirrors) {
            std::string_view below = mirror;
            while (!below.empty() && below.back() == '/') below.remove_suffix(1);
            for (const ManifestFile& f : m.Files) {
                std::string u = mirrorFileURL(f.URL, m.BaseURL, mirror);
                FUZZ_CHECK(u.empty() || u.compare(0, below.size(), below) == 0, input, u);
            }
        }
    }
    return 0;
}
