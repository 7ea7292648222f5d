#include "installer/manifest.h"

#include "platform/json.h"
#include "platform/text.h"

namespace vdl {

Result<ClientManifest> decodeClientManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    ClientManifest m;
    if (doc.kind == JsonValue::Kind::Null) return {m, {}};
    if (doc.kind != JsonValue::Kind::Object) return {{}, manifestTypeError(doc, "the client manifest object")};
    for (const auto& [key, v] : doc.members) {
        Error e;
        switch (matchField(key, {"type", "version", "files"})) {
            case 0: e = decodeString(v, m.Type, key); break;
            case 1: e = decodeString(v, m.Version, key); break;
            case 2: e = decodeManifestFileList(v, m.Files, key); break;
            default: break;  // other keys are ignored
        }
        if (e) return {{}, e};
    }
    return {std::move(m), {}};
}

Result<ClientManifest> fetchClientManifest(const std::string& raw, std::chrono::milliseconds timeout) {
    auto [text, terr] = fetchManifestText(raw, timeout, kClientManifestMaxBytes, "client manifest");
    if (terr) return {{}, terr};
    auto [m, perr] = decodeClientManifest(text);
    if (perr) return {{}, prefixError("client manifest JSON could not be parsed: ", perr)};
    if (m.Type != kClientManifestType) return {{}, newError("manifest is not a Vendral full-client manifest")};
    if (trimSpace(m.Version).empty() || m.Files.empty())
        return {{}, newError("client manifest is missing version or files")};
    return {std::move(m), {}};
}

}  // namespace vdl
