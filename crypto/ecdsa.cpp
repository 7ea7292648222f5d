/*
 * Checks an ECDSA P-256 signature over the SHA-256 digest of a message with the Windows CNG
 * functions. verifyP256 packs the two key coordinates into a key blob, imports it, hashes the
 * message and hands digest and signature to CNG. The algorithm provider is opened once and shared
 * by all calls, while each call imports its own key and destroys it on return. An empty Error
 * means the signature matches; errSignatureMismatch sets a wrong signature apart from a check that
 * could not be carried out.
 */
#include "crypto/ecdsa.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/sha256.h"
#include "platform/syslib.h"

namespace vdl {

const Error errSignatureMismatch = newError("the signature does not match");

namespace {

constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// bcrypt.dll is bound on first use: under Wine, loading it also loads and starts
// the TLS library behind it (about 2.4 MB, and time at start-up) that a launcher
// which checks no signature never needs.
SystemProc<decltype(BCryptOpenAlgorithmProvider)> openAlgorithmProvider{L"bcrypt.dll", "BCryptOpenAlgorithmProvider"};
SystemProc<decltype(BCryptImportKeyPair)> importKeyPair{L"bcrypt.dll", "BCryptImportKeyPair"};
SystemProc<decltype(BCryptVerifySignature)> verifySignature{L"bcrypt.dll", "BCryptVerifySignature"};
SystemProc<decltype(BCryptDestroyKey)> destroyKey{L"bcrypt.dll", "BCryptDestroyKey"};

Error ntError(const char* what, NTSTATUS st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(st));
    return newError(std::string(what) + " failed (NTSTATUS 0x" + buf + ")");
}

// The process-wide algorithm provider, opened on first use.
Result<BCRYPT_ALG_HANDLE> ecdsaProvider() {
    // `alg` must stand before `opened`, whose initialiser fills it. That runs once, even with
    // several threads, so a failure is remembered too and returned to each later call without
    // another try.
    static BCRYPT_ALG_HANDLE alg = nullptr;
    static NTSTATUS opened = [] {
        return openAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    }();
    if (opened != 0) return {nullptr, ntError("opening the ECDSA P-256 provider", opened)};
    return {alg, {}};
}

// Not copyable, because two owners would destroy the same handle twice.
struct KeyOwner {
    BCRYPT_KEY_HANDLE h = nullptr;
    KeyOwner() = default;
    KeyOwner(const KeyOwner&) = delete;
    KeyOwner& operator=(const KeyOwner&) = delete;
    ~KeyOwner() {
        if (h) destroyKey(h);
    }
};

}  // namespace

Error verifyP256(const P256Point& key, std::string_view message, std::string_view rawSignature) {
    // The copies below read 32 bytes from each coordinate without looking at its length.
    if (key.x.size() != 32 || key.y.size() != 32 || rawSignature.size() != 64)
        return newError("P-256 key or signature of the wrong size");
    auto [alg, aerr] = ecdsaProvider();
    if (aerr) return aerr;
    // Layout: an 8-byte header, then x, then y, 72 bytes in all; the 32 in the header is the
    // length of one coordinate.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.x.data(), 32);
    std::memcpy(blob.data() + sizeof header + 32, key.y.data(), 32);
    KeyOwner k;
    if (NTSTATUS st = importKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k.h, blob.data(),
                                    static_cast<ULONG>(blob.size()), 0))
        return ntError("importing the public key", st);
    Sha256 s;
    sha256Init(s);
    sha256Update(s, message.data(), message.size());
    uint8_t digest[32];
    sha256Final(s, digest);
    std::string sig(rawSignature);
    NTSTATUS st = verifySignature(k.h, nullptr, digest, sizeof digest, reinterpret_cast<PUCHAR>(sig.data()),
                                  static_cast<ULONG>(sig.size()), 0);
    if (st == 0) return {};
    if (st == kStatusInvalidSignature) return errSignatureMismatch;
    return ntError("verifying the signature", st);
}

}  // namespace vdl
