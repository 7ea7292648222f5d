// Decoding the full-client manifest's JSON. Pure, so the realm operator's
// tools and native builds share it with the launcher.
#include "installer/manifest.h"
#include "base/json.h"

namespace vdl {

Result<ClientManifest> decodeClientManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    ClientManifest m;
    if (doc.kind == JsonValue::Kind::Null) return {m, {}};
    if (doc.kind != JsonValue::Kind::Object) return {{}, manifestTypeError(doc, "the client manifest object")};
    for (const auto& [key, v] : doc.members) {
        Error e;
        switch (matchField(key, {"type", "version", "files", "baseUrl", "mirrors", "spread"})) {
            case 0: e = decodeString(v, m.Type, key); break;
            case 1: e = decodeString(v, m.Version, key); break;
            case 2: e = decodeManifestFileList(v, m.Files, key); break;
            case 3: e = decodeString(v, m.BaseURL, key); break;
            case 4: e = decodeStringList(v, m.Mirrors, key); break;
            case 5: e = decodeBool(v, m.Spread, key); break;
            default: break;  // other keys are ignored
        }
        if (e) return {{}, e};
    }
    return {std::move(m), {}};
}

}  // namespace vdl
