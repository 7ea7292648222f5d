#pragma once
// The manifest tool's signing keys and signatures (ECDSA P-256 with SHA-256),
// in two implementations: Windows' BCrypt (signing_win.cpp) and OpenSSL's
// libcrypto (signing_openssl.cpp). Keys are PKCS#8 PEM (private) and the base64
// of the DER SubjectPublicKeyInfo on one line (public), as the launcher reads them.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl::tool {

struct KeyPair {
    std::string privatePem;  // "-----BEGIN PRIVATE KEY-----" ...
    std::string publicLine;  // base64 DER SubjectPublicKeyInfo, no line end
};

Result<KeyPair> generateKeyPair();
// The DER signature of `data` with the private key in `pem`.
Result<std::string> signData(std::string_view pem, std::string_view data);
// Checks a DER signature (already held to the launcher's strict form) with a
// DER public key (already known to be P-256); an error says why it fails.
Error verifyData(std::string_view spkiDer, std::string_view data, std::string_view derSignature);
// Creates `path` for the private key: only its owner may read or write it; an
// existing file is never replaced.
Error writeNewPrivateFile(const std::string& path, std::string_view data);
// Creates `path` with ordinary permissions; an existing file is never replaced.
Error writeNewFile(const std::string& path, std::string_view data);
// Seconds since 1970 by this computer's clock.
int64_t nowUnixSeconds();

}  // namespace vdl::tool
