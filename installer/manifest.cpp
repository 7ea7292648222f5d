/*
 * Gets a manifest in three steps, download, decoding and content checks; the first failure returns
 * an empty manifest with its error.
 */
#include "installer/manifest.h"

#include "base/text.h"

namespace vdl {

Result<ClientManifest> fetchClientManifest(const std::string& raw, std::chrono::milliseconds timeout) {
    auto [text, terr] = fetchManifestText(raw, timeout, kClientManifestMaxBytes, "client manifest");
    if (terr) return {{}, terr};
    auto [m, perr] = decodeClientManifest(text);
    if (perr) return {{}, prefixError("client manifest JSON could not be parsed: ", perr)};
    if (m.Type != kClientManifestType) return {{}, newError("manifest is not a Vendral full-client manifest")};
    // Decoding applies field rules only, so a version of nothing but spaces is caught here.
    if (trimSpace(m.Version).empty() || m.Files.empty())
        return {{}, newError("client manifest is missing version or files")};
    return {std::move(m), {}};
}

}  // namespace vdl
