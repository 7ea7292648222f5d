#pragma once
// Test keys and signatures for signed manifests, made in-process with BCrypt.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/ecdsa.h"
#include "crypto/sigformat.h"
#include "platform/timefmt.h"

namespace vdl::test {

struct TestKey {
    P256PrivateKey key;
    std::string publicB64;  // as the settings hold it
};

inline TestKey makeTestKey() {
    auto [k, err] = generateP256Key();
    EXPECT_FALSE(err) << err.text();
    return {k, base64Encode(encodeP256PublicKey(k.pub))};
}

// The key built into the test-only VendralLauncherKeyed.exe (cmd/launcher/CMakeLists.txt).
inline TestKey builtInTestKey() {
    static const char kPkcs8[] =
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSPSesdJy86Cxoaq2giSsIYzShFBwITHmJ//yoQD/IwShRANCAASpZlAs/"
        "ImcowQfiCNPHNxIZE25fhm00x5XOv4/3hYvE+qUOwiEGvw74if/fV0ooFs50CWZfIBZ97w46nxw2AkU";
    auto [k, err] = parseP256PrivateKey(base64Decode(kPkcs8).value);
    EXPECT_FALSE(err) << err.text();
    return {k, base64Encode(encodeP256PublicKey(k.pub))};
}

// The .sig file's text for `body`: base64 of the DER signature.
inline std::string signB64(const TestKey& k, std::string_view body) {
    auto [raw, err] = signP256(k.key, body);
    EXPECT_FALSE(err) << err.text();
    return base64Encode(ecdsaRawToDer(raw));
}

// A manifest object's text with the expiry that every signed manifest needs,
// `days` from now, inserted after its opening brace.
inline std::string withExpiry(std::string json, int64_t days = 30) {
    const std::string member =
        "\"expiresAt\": \"" + formatRFC3339UTC(unixNanos() / 1000000000 + days * 86400) + "\", ";
    return json.insert(json.find('{') + 1, member);
}

// Public keys that must never verify: another curve and another algorithm.
inline constexpr char kP384PublicB64[] =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE1GLqh5q6S5ocqqHsTQn6ewgAyfhpdq4ANJ77vx1T5+/Yx2ZBdGfqR70ejb4JNteqSlqbcZgJNv7xpJD1"
    "UubmgsVbit8RglBPkVeDTIK5XvM9nY2PEns63RBN7HM63tfV";
inline constexpr char kRsaPublicB64[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC+XR9AYMhIBHDW2BjI8LFyhd5Cj+7QGLfrS7ZDsDs2YxGQXNTWUhyT1PK4x3m5DDhaQLGUVfUQ"
    "J2y2WexF+gbv04r68IbvEZzKg/Mvm4GcypcvUj3Q4Xh5/YO+24b30p9Yt4xohtyVqFNaFz7lPXKPNPMmELKhStNDwzPUADQ6oQIDAQAB";

}  // namespace vdl::test
