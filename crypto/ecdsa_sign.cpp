// Key generation and signing, used only by the operator's Windows tool (kept
// apart so the launcher links none of it).
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/sha256.h"

namespace vdl {
namespace {

// Formats a status as eight hex digits, so a message ends like "signing failed (NTSTATUS
// 0xC000000D)". Eight digits and the terminator fit the 16-byte buffer.
Error bcryptError(const char* what, NTSTATUS st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(st));
    return newError(std::string(what) + " failed (NTSTATUS 0x" + buf + ")");
}

// Closes the handle on every return path. Copying is deleted because two owners would close the
// same handle twice.
struct Provider {
    BCRYPT_ALG_HANDLE h = nullptr;
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    ~Provider() {
        if (h) BCryptCloseAlgorithmProvider(h, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE h = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h) BCryptDestroyKey(h);
    }
};

}  // namespace

// Generates the pair inside BCrypt, then exports it as one blob and cuts that into d, x and y.
// Every nonzero status counts as a failure and comes back with an empty key.
Result<P256PrivateKey> generateP256Key() {
    Provider alg;
    if (NTSTATUS st = BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))
        return {{}, bcryptError("opening the ECDSA P-256 provider", st)};
    // Declared after alg, so it is destroyed first, while the provider is still open.
    Key key;
    if (NTSTATUS st = BCryptGenerateKeyPair(alg.h, &key.h, 256, 0)) return {{}, bcryptError("generating a key", st)};
    // BCrypt does not let a generated pair be used or exported until it is finalized.
    if (NTSTATUS st = BCryptFinalizeKeyPair(key.h, 0)) return {{}, bcryptError("finishing the key", st)};
    // The first export has no buffer and reports the size alone; the second fills a blob of that
    // size.
    ULONG size = 0;
    if (NTSTATUS st = BCryptExportKey(key.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0))
        return {{}, bcryptError("exporting the key", st)};
    std::vector<unsigned char> blob(size);
    if (NTSTATUS st = BCryptExportKey(key.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), size, &size, 0))
        return {{}, bcryptError("exporting the key", st)};
    BCRYPT_ECCKEY_BLOB header;
    std::memcpy(&header, blob.data(), sizeof header);
    // Guards the fixed offsets below: after the 8-byte header come three 32-byte numbers, so at
    // least 104 bytes are needed.
    if (header.cbKey != 32 || size < sizeof header + 96) return {{}, newError("exported key has an unexpected size")};
    const char* p = reinterpret_cast<const char*>(blob.data()) + sizeof header;
    // The blob holds x at 0, y at 32 and d at 64, while P256PrivateKey takes d first.
    P256PrivateKey k{std::string(p + 64, 32), {std::string(p, 32), std::string(p + 32, 32)}};
    // Wipes the private number before the vector gives its memory back; SecureZeroMemory is not
    // optimised away as a plain memset could be.
    SecureZeroMemory(blob.data(), blob.size());
    return {std::move(k), {}};
}

// Rebuilds the blob that generateP256Key takes apart. x, y and d must each hold 32 bytes, since
// the copies read that many without looking at the string lengths.
Result<std::string> signP256(const P256PrivateKey& k, std::string_view message) {
    Provider alg;
    if (NTSTATUS st = BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))
        return {{}, bcryptError("opening the ECDSA P-256 provider", st)};
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, k.pub.x.data(), 32);
    std::memcpy(blob.data() + sizeof header + 32, k.pub.y.data(), 32);
    std::memcpy(blob.data() + sizeof header + 64, k.d.data(), 32);
    Key key;
    NTSTATUS st = BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key.h, blob.data(),
                                      static_cast<ULONG>(blob.size()), 0);
    // Comes before the status check so that the blob is wiped when the import fails too.
    SecureZeroMemory(blob.data(), blob.size());
    if (st) return {{}, bcryptError("importing the private key", st)};
    Sha256 s;
    sha256Init(s);
    sha256Update(s, message.data(), message.size());
    uint8_t digest[32];
    sha256Final(s, digest);
    // r || s of P-256: 64 bytes (Wine does not answer a size query with the size).
    std::string sig(64, '\0');
    ULONG size = 0;
    // BCryptSignHash takes the digest, not the message. ECDSA has no padding, hence the null
    // padding argument and zero flags.
    if ((st = BCryptSignHash(key.h, nullptr, digest, sizeof digest, reinterpret_cast<PUCHAR>(sig.data()),
                             static_cast<ULONG>(sig.size()), &size, 0)))
        return {{}, bcryptError("signing", st)};
    sig.resize(size);
    if (sig.size() != 64) return {{}, newError("signature has an unexpected size")};
    return {std::move(sig), {}};
}

}  // namespace vdl
