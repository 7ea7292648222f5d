// bench_signature <manifest> <signature> <public key>
// Checks the signature as the launcher does before it reads a signed manifest
// (base64 and DER decoding, the key's import, SHA-256 of the bytes, BCrypt's
// verification), 21 times, and prints "<median ms> <result>".
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "base/text.h"
#include "updater/signature.h"

using namespace vdl;

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) {
        std::fprintf(stderr, "usage: bench_signature <manifest> <signature> <public key>\n");
        return 2;
    }
    auto [body, berr] = readFile(toUtf8(argv[1]));
    auto [sig, serr] = readFile(toUtf8(argv[2]));
    auto [key, kerr] = readFile(toUtf8(argv[3]));
    LocalFree(argv);
    if (berr || serr || kerr) {
        std::fprintf(stderr, "could not read the inputs\n");
        return 1;
    }
    const std::vector<std::string> keys{std::string(trimSpace(key))};
    std::vector<double> ms;
    Error last;
    for (int i = 0; i < 21; ++i) {
        auto start = std::chrono::steady_clock::now();
        last = verifyManifestSignature(body, sig, keys, "manifest").err;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f %s\n", ms[ms.size() / 2], last ? last.text().c_str() : "valid");
    return last ? 1 : 0;
}
