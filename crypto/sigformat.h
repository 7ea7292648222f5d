#pragma once
// Pure: base64, and the DER forms of ECDSA P-256 keys and signatures as OpenSSL
// writes them. No cryptography here, only the encodings around it.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// Standard alphabet with '=' padding; ASCII white space anywhere is ignored
// (wrapped output of `base64` decodes too). Anything else is an error.
Result<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// The public point of a P-256 key: 32-byte big-endian X and Y.
struct P256Point {
    std::string x;
    std::string y;
};

// Reads a DER SubjectPublicKeyInfo; only an uncompressed point on the
// curve P-256 (prime256v1) is accepted, any other key is an error naming it.
Result<P256Point> parseP256PublicKey(std::string_view spki);
// The DER SubjectPublicKeyInfo of a P-256 point.
std::string encodeP256PublicKey(const P256Point& p);

// DER Ecdsa-Sig-Value (SEQUENCE of INTEGER r, INTEGER s) to the 64-byte r || s
// that Windows verifies, and back. The DER must be strict: minimal lengths,
// positive minimal integers that fit 32 bytes, nothing after the sequence.
Result<std::string> ecdsaDerToRaw(std::string_view der);
std::string ecdsaRawToDer(std::string_view raw);

// A P-256 private key: the secret scalar and its public point.
struct P256PrivateKey {
    std::string d;  // 32 bytes, big-endian
    P256Point pub;
};
// The DER PKCS#8 PrivateKeyInfo (with the public point inside, as OpenSSL
// writes it), and its reading; a key without its public point is refused.
std::string encodeP256PrivateKey(const P256PrivateKey& k);
Result<P256PrivateKey> parseP256PrivateKey(std::string_view pkcs8);

// PEM armour: "-----BEGIN <label>-----", base64 in lines of 64, "-----END <label>-----".
std::string pemEncode(std::string_view label, std::string_view der);
// The DER inside the first PEM block with `label`.
Result<std::string> pemDecode(std::string_view text, std::string_view label);

}  // namespace vdl
