#pragma once
// ECDSA P-256 with SHA-256 through Windows' BCrypt (a system DLL, also under
// Wine). The encodings around it are in crypto/sigformat.h.
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/sigformat.h"

namespace vdl {

// Recognisable cause (errorIs): the signature is well-formed but does not match.
extern const Error errSignatureMismatch;

// Checks the 64-byte r || s signature of `message` against `key`.
Error verifyP256(const P256Point& key, std::string_view message, std::string_view rawSignature);

// For the operator's tool (ecdsa_sign.cpp): a new key, and the r || s
// signature of `message` with it.
Result<P256PrivateKey> generateP256Key();
Result<std::string> signP256(const P256PrivateKey& key, std::string_view message);

}  // namespace vdl
