// ECDSA P-256 signatures: the encodings around them, BCrypt's verification of
// what the openssl command line signs, and RFC 3339 times.
#include <gtest/gtest.h>

#include "crypto/ecdsa.h"
#include "crypto/sigformat.h"
#include "platform/timefmt.h"

namespace vdl {
namespace {

// Made with: openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256;
// the signature of kMessage with: openssl dgst -sha256 -sign k.pem | base64 -w0.
constexpr char kPrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPU1eAPin0wHLk3e8\n"
    "R8Qcbd+WMEPccv2dZNS6rJi1mT6hRANCAAQZwDBp9nZGf7d0LHqsNCx4iaJA/s+4\n"
    "ZLwNwC0UM8D3KWXRyPCPv2W7sBRdKuQzI3wsp+ZavO95DOrbzfiQeg76\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kPublic[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEGcAwafZ2Rn+3dCx6rDQseImiQP7PuGS8DcAtFDPA9yll0cjwj79lu7AUXSrkMyN8LKfmWrzveQzq"
    "2834kHoO+g==";
constexpr char kMessage[] = "{\"version\": \"1\"}\n";
constexpr char kSignature[] =
    "MEUCICeNZ7ELbqE2CeEf7IW7z29/Usd2ITMwei1ybKlfE2+nAiEAwNBUOtV1tQh0SURlaTU5QddHYx1Jq1rZ0ZDsfnBXzB8=";
constexpr char kP384Public[] =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE1GLqh5q6S5ocqqHsTQn6ewgAyfhpdq4ANJ77vx1T5+/Yx2ZBdGfqR70ejb4JNteqSlqbcZgJNv7xpJD1"
    "UubmgsVbit8RglBPkVeDTIK5XvM9nY2PEns63RBN7HM63tfV";
constexpr char kRsaPublic[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC+XR9AYMhIBHDW2BjI8LFyhd5Cj+7QGLfrS7ZDsDs2YxGQXNTWUhyT1PK4x3m5DDhaQLGUVfUQ"
    "J2y2WexF+gbv04r68IbvEZzKg/Mvm4GcypcvUj3Q4Xh5/YO+24b30p9Yt4xohtyVqFNaFz7lPXKPNPMmELKhStNDwzPUADQ6oQIDAQAB";

P256Point publicKey(const char* b64) {
    auto [der, err] = base64Decode(b64);
    EXPECT_FALSE(err) << err.text();
    auto [p, perr] = parseP256PublicKey(der);
    EXPECT_FALSE(perr) << perr.text();
    return p;
}

std::string raw(const char* b64) {
    auto [der, err] = base64Decode(b64);
    EXPECT_FALSE(err);
    auto [r, rerr] = ecdsaDerToRaw(der);
    EXPECT_FALSE(rerr) << rerr.text();
    return r;
}

TEST(Signature, OpensslSignatureVerifiesWithBCrypt) {
    P256Point key = publicKey(kPublic);
    EXPECT_FALSE(verifyP256(key, kMessage, raw(kSignature)));
    std::string changed = kMessage;
    changed[12] ^= 1;
    Error e = verifyP256(key, changed, raw(kSignature));
    EXPECT_TRUE(errorIs(e, errSignatureMismatch)) << e.text();
    // The DER form survives the trip through r || s unchanged.
    EXPECT_EQ(base64Encode(ecdsaRawToDer(raw(kSignature))), kSignature);
}

TEST(Signature, OwnKeysSignAndOpensslKeysRead) {
    auto [der, perr] = pemDecode(kPrivatePem, "PRIVATE KEY");
    ASSERT_FALSE(perr) << perr.text();
    auto [k, kerr] = parseP256PrivateKey(der);
    ASSERT_FALSE(kerr) << kerr.text();
    EXPECT_EQ(base64Encode(encodeP256PublicKey(k.pub)), kPublic);
    // Our encoding of the key is the bytes openssl wrote.
    EXPECT_EQ(pemEncode("PRIVATE KEY", encodeP256PrivateKey(k)), kPrivatePem);

    auto [sig, serr] = signP256(k, "payload");
    ASSERT_FALSE(serr) << serr.text();
    EXPECT_FALSE(verifyP256(k.pub, "payload", sig));

    auto [fresh, gerr] = generateP256Key();
    ASSERT_FALSE(gerr) << gerr.text();
    auto [back, berr] = parseP256PrivateKey(encodeP256PrivateKey(fresh));
    ASSERT_FALSE(berr) << berr.text();
    EXPECT_EQ(back.d, fresh.d);
    auto [sig2, s2err] = signP256(back, "payload");
    ASSERT_FALSE(s2err);
    EXPECT_FALSE(verifyP256(fresh.pub, "payload", sig2));
    EXPECT_TRUE(errorIs(verifyP256(k.pub, "payload", sig2), errSignatureMismatch));
}

TEST(Signature, ForeignKeysAreNamed) {
    struct Case {
        const char* name;
        std::string der;
        const char* want;
    } cases[] = {
        {"P-384", base64Decode(kP384Public).value, "elliptic-curve key on the curve P-384; only P-256 is accepted"},
        {"RSA", base64Decode(kRsaPublic).value, "not an elliptic-curve key (RSA)"},
        {"cut", base64Decode(kPublic).value.substr(0, 60), "not a DER public key"},
        {"trailing", base64Decode(kPublic).value + "x", "not a DER public key"},
        {"empty", "", "not a DER public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseP256PublicKey(c.der).err.text(), c.want);
    }
}

TEST(Signature, StrictDerAndBase64) {
    const std::string good = base64Decode(kSignature).value;
    std::string longLength = good;
    longLength.replace(0, 2, std::string("\x30\x81\x45", 3));  // length in the long form without need
    std::string negative = good;
    negative[4] = static_cast<char>(0x80 | negative[4]);
    for (const std::string& bad : {good.substr(0, good.size() - 1), good + std::string(1, '\0'), longLength, negative,
                                   std::string("\x30\x06\x02\x01\x00\x02\x01\x01", 8), std::string()}) {
        EXPECT_TRUE(ecdsaDerToRaw(bad).err) << base64Encode(bad);
    }
    EXPECT_EQ(base64Decode(" TWFu\r\nTWE=\n").value, "ManMa");
    for (const char* bad : {"TWF", "TW=u", "TWFu*", "TQ===", "TQ==TQ=="}) EXPECT_TRUE(base64Decode(bad).err) << bad;
    EXPECT_EQ(base64Encode("Ma"), "TWE=");
}

TEST(Signature, RFC3339Times) {
    EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00Z").value, 0);
    EXPECT_EQ(parseRFC3339("2026-12-16T09:30:00+01:00").value, parseRFC3339("2026-12-16T08:30:00Z").value);
    EXPECT_EQ(parseRFC3339("2024-02-29t23:59:60.5-00:30").value, parseRFC3339("2024-03-01T00:29:59Z").value);
    EXPECT_EQ(formatRFC3339UTC(parseRFC3339("2031-07-04T05:06:07Z").value), "2031-07-04T05:06:07Z");
    EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
    for (const char* bad : {"", "2026-12-16", "2026-12-16T09:30:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                            "2026-12-16 09:30:00Z", "2026-12-16T09:30:00.Z", "2026-12-16T09:30:00+0100"})
        EXPECT_TRUE(parseRFC3339(bad).err) << bad;
}

}  // namespace
}  // namespace vdl
