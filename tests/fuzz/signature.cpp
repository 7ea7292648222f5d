// What a hostile server or settings file can hand the signature checks: the
// .sig text, a configured key, and a signed manifest's freshness fields. Each
// decodes or fails cleanly, and what decodes encodes back to the same meaning.
#include <cstdint>

#include "crypto/sigformat.h"
#include "platform/timefmt.h"
#include "tests/fuzz/check.h"
#include "updater/freshness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view raw = fuzz::asText(data, size);

    // As a signature file: base64, then strict DER.
    if (auto [der, err] = base64Decode(raw); !err) {
        FUZZ_CHECK(base64Decode(base64Encode(der)).value == der, raw, der);
        if (auto [rs, derr] = ecdsaDerToRaw(der); !derr) {
            FUZZ_CHECK(rs.size() == 64, raw, rs);
            // Strict DER has one form only: writing it again gives the same bytes.
            FUZZ_CHECK(ecdsaRawToDer(rs) == der, raw, base64Encode(der));
        }
    }
    // As key bytes: a public key, a private key.
    if (auto [p, err] = parseP256PublicKey(raw); !err) {
        FUZZ_CHECK(p.x.size() == 32 && p.y.size() == 32, raw, "");
        FUZZ_CHECK(encodeP256PublicKey(p) == raw, raw, base64Encode(raw));
    }
    if (auto [k, err] = parseP256PrivateKey(raw); !err) {
        FUZZ_CHECK(k.d.size() == 32 && k.pub.x.size() == 32, raw, "");
        auto [back, berr] = parseP256PrivateKey(encodeP256PrivateKey(k));
        FUZZ_CHECK(!berr && back.d == k.d && back.pub.x == k.pub.x && back.pub.y == k.pub.y, raw, berr.text());
    }
    // As a time, and as a manifest's text.
    if (auto [t, err] = parseRFC3339(raw); !err) {
        FUZZ_CHECK(parseRFC3339(formatRFC3339UTC(t)).value == t, raw, formatRFC3339UTC(t));
    }
    (void)readManifestFreshness(raw, "manifest");
    return 0;
}
