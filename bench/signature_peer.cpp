// signature_peer <manifest> <DER signature> <public key PEM>: the peer of
// bench_signature, built natively: what `openssl dgst -sha256 -verify` does
// with the bytes (libcrypto's EVP_DigestVerify), timed in-process the same way,
// 21 times; prints "<median ms> valid" or the failure.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static std::string slurp(const char* p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: signature_peer <manifest> <signature.der> <public.pem>\n");
        return 2;
    }
    std::string body = slurp(argv[1]), sig = slurp(argv[2]);
    FILE* k = std::fopen(argv[3], "r");
    EVP_PKEY* key = k ? PEM_read_PUBKEY(k, nullptr, nullptr, nullptr) : nullptr;
    if (k) std::fclose(k);
    if (!key) return 1;
    std::vector<double> ms;
    int ok = 0;
    for (int i = 0; i < 21; ++i) {
        auto start = std::chrono::steady_clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
        EVP_MD_CTX_free(ctx);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    EVP_PKEY_free(key);
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f %s\n", ms[ms.size() / 2], ok ? "valid" : "invalid");
    return ok ? 0 : 1;
}
