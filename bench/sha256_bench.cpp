// bench_sha256 <file> [--portable | --read-only | --sequential]
// bench_sha256 --memory <MiB> [--portable]
// Hashes the file with sha256File and prints "<MB/s> <digest> <block function>" (MB = 10^6 bytes).
// --read-only streams the file without hashing, to show what reading alone costs;
// --sequential reads and hashes in turn on one thread, as sha256File does for small files;
// --memory hashes a buffer of that size in 16 KiB updates, without any file.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "crypto/sha256.h"
#include "base/text.h"

using namespace vdl;

namespace {

// Reads the whole file in 2 MiB pieces; hashes them in turn when `s` is given.
Error readLoop(const std::string& p, Sha256* s) {
    auto [f, err] = openFile(p, OpenMode::Read, true);
    if (err) return err;
    constexpr size_t kBuffer = 2 << 20;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuffer]);
    for (;;) {
        auto [n, rerr] = f.read(buf.get(), kBuffer);
        if (rerr) return rerr;
        if (n == 0) return {};
        if (s) sha256Update(*s, buf.get(), n);
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) {
        std::fprintf(stderr, "usage: bench_sha256 <file> [--portable | --read-only]\n");
        return 2;
    }
    std::string file = toUtf8(argv[1]);
    std::string mode = argc > 2 ? toUtf8(argv[2]) : "";
    std::string third = argc > 3 ? toUtf8(argv[3]) : "";
    LocalFree(argv);

    if (file == "--memory") {
        size_t size = static_cast<size_t>(std::stoul(mode)) << 20;
        if (third == "--portable") sha256ForcePortable(true);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        for (size_t i = 0; i < size; i++) buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        constexpr size_t kUpdate = 16 << 10;  // the block size of the peer's figure
        auto start = std::chrono::steady_clock::now();
        Sha256 s;
        sha256Init(s);
        for (size_t at = 0; at < size; at += kUpdate) sha256Update(s, buf.get() + at, std::min(kUpdate, size - at));
        uint8_t digest[32];
        sha256Final(s, digest);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.1f %s %s\n", static_cast<double>(size) / seconds / 1e6, hexDigest(digest).c_str(),
                    sha256PathName());
        return 0;
    }

    auto [info, serr] = statPath(file);
    if (serr) {
        std::fprintf(stderr, "%s\n", serr.text().c_str());
        return 1;
    }
    if (mode == "--portable") sha256ForcePortable(true);

    auto start = std::chrono::steady_clock::now();
    std::string digest = "-";
    if (mode == "--read-only" || mode == "--sequential") {
        Sha256 s;
        sha256Init(s);
        if (Error err = readLoop(file, mode == "--sequential" ? &s : nullptr)) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            return 1;
        }
        uint8_t d[32];
        sha256Final(s, d);
        if (mode == "--sequential") digest = hexDigest(d);
    } else {
        auto [hex, err] = sha256File(file);
        if (err) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            return 1;
        }
        digest = hex;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %s %s\n", static_cast<double>(info.size) / seconds / 1e6, digest.c_str(),
                sha256PathName());
    return 0;
}
