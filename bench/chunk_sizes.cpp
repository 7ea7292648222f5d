// Native measurement behind the chunk size the operator tool writes: for each
// average size, the chunking speed, the index size per GiB and the bytes a
// launcher would fetch (index plus missing ranges) for typical edits of a file.
//   chunk_sizes FILE [MiB]   (reads at most MiB of FILE, default 256)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "delta/chunks.h"

using namespace vdl;

namespace {

double mib(uint64_t b) { return double(b) / 1048576.0; }

uint64_t fetched(const std::string& oldFile, const std::string& newFile, const ChunkSizes& sizes) {
    ChunkIndex wanted{sizes.averageBits, newFile.size(), chunkBytes(newFile, sizes)};
    ChunkPlan plan = planChunks(wanted, chunkBytes(oldFile, sizes));
    return chunkIndexBytes(wanted.chunks.size()) + plan.fetchBytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: chunk_sizes FILE [MiB]\n");
        return 2;
    }
    size_t limit = (argc > 2 ? std::stoul(argv[2]) : 256) << 20;
    std::ifstream in(argv[1], std::ios::binary);
    std::string data(limit, '\0');
    in.read(data.data(), limit);
    data.resize(in.gcount());
    std::mt19937_64 rng(7);
    // Edits: 5% of the file overwritten in scattered 64 KiB regions; 1 MiB inserted in the middle; one byte flipped.
    std::string scattered = data;
    for (size_t n = data.size() / 20 / 65536, i = 0; i < n; ++i) {
        size_t at = rng() % (data.size() - 65536);
        for (size_t j = 0; j < 65536; ++j) scattered[at + j] = char(rng());
    }
    std::string inserted = data.substr(0, data.size() / 2) + std::string(1 << 20, 'x') + data.substr(data.size() / 2);
    for (size_t j = 0; j < (1u << 20); ++j) inserted[data.size() / 2 + j] = char(rng());
    std::string flipped = data;
    flipped[data.size() / 3] ^= 1;

    std::printf("%s, %.0f MiB\n", argv[1], mib(data.size()));
    std::printf("%8s | %10s | %14s | %16s | %14s | %12s\n", "average", "chunk MB/s", "index KiB/GiB",
                "5%% scattered MiB", "1 MiB insert", "1 byte flip");
    for (uint32_t bits : {13u, 14u, 15u, 16u, 17u}) {
        ChunkSizes sizes = chunkSizes(bits);
        auto t0 = std::chrono::steady_clock::now();
        auto chunks = chunkBytes(data, sizes);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double perGiB = double(chunkIndexBytes(chunks.size())) * (1024.0 * 1048576.0 / data.size()) / 1024.0;
        std::printf("%5u KiB | %10.0f | %14.0f | %16.2f | %14.2f | %12.3f\n", sizes.averageSize / 1024,
                    data.size() / secs / 1e6, perGiB, mib(fetched(data, scattered, sizes)),
                    mib(fetched(data, inserted, sizes)), mib(fetched(data, flipped, sizes)));
    }
    return 0;
}
