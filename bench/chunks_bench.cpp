// Builds a file from a local copy and the ranges it lacks, as the update and
// the repair do, and prints what it fetched and how long it took to a verified
// file; or times cutting a local file into chunks. "mend" is "build" as the
// repair runs it: a damaged OLD whose chunks all stay in place is mended where
// it stands (OLD is changed; DEST is only made otherwise).
//   bench_chunks build|mend OLD DEST FILE_URL FILE_SIZE FILE_SHA256 INDEX_URL INDEX_SIZE INDEX_SHA256 [BLOCKS_URL BLOCKS_SIZE]
//   bench_chunks cut FILE
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "delta/chunks.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "updater/chunked.h"

using namespace vdl;

namespace {
const auto processStart = std::chrono::steady_clock::now();
double sinceStart() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count(); }
}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i) a.push_back(toUtf8(argv[i]));
    auto seconds = [] { return sinceStart(); };
    if (a.size() == 2 && a[0] == "cut") {
        auto [in, err] = openFile(a[1], OpenMode::Read);
        if (err) return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
        auto [chunks, cerr] = chunkStream([&](uint8_t* buf, size_t n) { return in.read(buf, n); },
                                          chunkSizes(kChunkAverageBitsDefault));
        if (cerr) return std::fprintf(stderr, "%s\n", cerr.text().c_str()), 1;
        uint64_t bytes = chunks.empty() ? 0 : chunks.back().offset + chunks.back().length;
        std::printf("bytes=%llu chunks=%zu seconds=%.3f\n", static_cast<unsigned long long>(bytes), chunks.size(), seconds());
        return 0;
    }
    if ((a.size() != 9 && a.size() != 11) || (a[0] != "build" && a[0] != "mend")) return std::fprintf(stderr, "usage: see bench/chunks_bench.cpp\n"), 2;
    ChunkedFetch f;
    f.what = a[1];
    f.local = a[1];
    f.dest = a[2];
    f.mendInPlace = a[0] == "mend";
    f.fileURLs = {a[3]};
    f.size = std::stoll(a[4]);
    f.sha256 = a[5];
    f.indexURLs = {a[6]};
    f.index = {a[6], std::stoll(a[7]), a[8]};
    if (a.size() == 11) {
        f.blockURLs = {a[9]};
        f.index.BlocksURL = a[9];
        f.index.BlocksSize = std::stoll(a[10]);
    }
    // VDL_BENCH_TRACE: the bytes of the file in place after each step, on standard error.
    if (!getEnv("VDL_BENCH_TRACE").empty()) {
        chunkedTestHook = [](int64_t built) {
            std::fprintf(stderr, "%.3f built %lld\n", sinceStart(), static_cast<long long>(built));
        };
        f.comparing = [&] { std::fprintf(stderr, "%.3f comparing\n", seconds()); };
        f.planned = [&](int64_t copy) { std::fprintf(stderr, "%.3f planned, %lld from the copy\n", seconds(), static_cast<long long>(copy)); };
        f.downloading = [&] { std::fprintf(stderr, "%.3f downloading\n", seconds()); };
    }
    ChunkedOutcome out;
    Error e = fetchByChunks(f, out);
    std::printf("%s index=%lld blocks=%lld ranges=%lld requests=%zu mended=%d seconds=%.3f\n",
                e ? ("error: " + e.text()).c_str() : "ok", static_cast<long long>(out.indexBytes),
                static_cast<long long>(out.blockFileBytes), static_cast<long long>(out.rangeBytes), out.requests,
                out.mended ? 1 : 0, seconds());
    return e ? 1 : 0;
}
