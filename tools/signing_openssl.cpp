// The manifest tool's signing on Linux and other POSIX systems: OpenSSL's libcrypto.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "crypto/sigformat.h"
#include "base/text.h"
#include "tools/signing.h"

namespace vdl::tool {
namespace {

struct Freer {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The first queued OpenSSL error, or `fallback`.
Error sslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return newError(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return newError(what + ": " + buf);
}

// No passphrase is ever asked for: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

// Only P-256 keys sign, as only they verify in the launcher.
Error checkP256(EVP_PKEY* key) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) ||
        std::strcmp(group, "prime256v1") != 0)
        return newError("the key is not an ECDSA P-256 key");
    return {};
}

Error createNew(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return newError(path + " already exists; it is never overwritten");
        return newError("create " + path + ": " + std::strerror(errno));
    }
    // The umask may have taken bits away, never added any; make the mode exact.
    Error e;
    if (::fchmod(fd, mode) != 0) e = newError("chmod " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (!e && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            e = newError("write " + path + ": " + std::strerror(errno));
        else
            done += static_cast<size_t>(n);
    }
    if (!e && ::fsync(fd) != 0) e = newError("fsync " + path + ": " + std::strerror(errno));
    if (::close(fd) != 0 && !e) e = newError("close " + path + ": " + std::strerror(errno));
    return e;
}

}  // namespace

Result<KeyPair> generateKeyPair() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return {{}, sslError("generating a key")};
    Owned<BIO> pem(BIO_new(BIO_s_secmem()));
    if (!pem || !PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return {{}, sslError("writing the private key")};
    char* data = nullptr;
    long n = BIO_get_mem_data(pem.get(), &data);
    KeyPair out;
    out.privatePem.assign(data, static_cast<size_t>(n));
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) return {{}, sslError("writing the public key")};
    out.publicLine = base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    return {std::move(out), {}};
}

Result<std::string> signData(std::string_view pem, std::string_view data) {
    Owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<EVP_PKEY> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) return {{}, sslError("not an unencrypted PEM private key")};
    if (Error e = checkP256(key.get())) return {{}, e};
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return {{}, sslError("signing")};
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return {{}, sslError("signing")};
    sig.resize(len);
    return {std::move(sig), {}};
}

Error verifyData(std::string_view spkiDer, std::string_view data, std::string_view derSignature) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spkiDer.data());
    Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
    if (!key) return sslError("reading the public key");
    if (Error e = checkP256(key.get())) return e;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return sslError("verifying");
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(derSignature.data()),
                              derSignature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    ERR_clear_error();
    if (ok != 1) return newError("the signature does not match");
    return {};
}

Error writeNewPrivateFile(const std::string& path, std::string_view data) { return createNew(path, data, 0600); }

Error writeNewFile(const std::string& path, std::string_view data) { return createNew(path, data, 0644); }

int64_t nowUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace vdl::tool
