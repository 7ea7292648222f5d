/*
 * Hashes a folder's files on a pool of threads and carries their digests from one run to the next
 * in a line-based text cache. loadDigestCache fills the entries and notes when the run began,
 * hashAll looks files up there and records what it confirms or learns, and digestCacheText turns
 * the result back into text. With a cache, that order matters: hashAll judges the age of a stamp
 * by the start time, and digestCacheText relies on the set of fresh paths that hashAll fills. The
 * workers share the cache under its own mutex and count their progress in atomics.
 */
#include "tools/hashing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "tools/common.h"

namespace vdl::tool {
namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr char kCacheHeader[] = "VendralManifestBuilder digest cache 1";

// Takes the signed form that digestCacheText writes. Volume and index are unsigned but printed
// with %lld, so an index of 18446744073709551615 is stored as -1 and comes back unchanged through
// the cast in loadDigestCache. Twenty characters hold a minus sign and the 19 digits of the
// longest int64_t.
bool parseInt(std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    bool negative = s[0] == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Lower case is required: a digest with capital letters makes its line count as damaged.
bool isHex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Error loadDigestCache(DigestCache& cache, const std::string& file) {
    cache.file = file;
    // Taken before any file is hashed, because hashAll measures from it which modification times
    // are old enough to rely on.
    cache.runStart = stampTimeNow();
    auto [text, err] = readWholeFile(file);
    if (err) return {};  // none yet
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (first) {
            first = false;
            // A wrong first line just ends the loop; the check after it reports the error.
            if (line != kCacheHeader) break;
            continue;
        }
        // <sha256> <size> <mtime> <volume> <index> <absolute path>
        std::string_view fields[5];
        bool ok = true;
        // Only the first five spaces split the line. What remains is the path, so a path such as
        // "/srv/my client/a.dat" keeps its own space.
        for (std::string_view& f : fields) {
            size_t sp = line.find(' ');
            if (sp == std::string_view::npos) {
                ok = false;
                break;
            }
            f = line.substr(0, sp);
            line.remove_prefix(sp + 1);
        }
        int64_t size = 0, mtime = 0, volume = 0, index = 0;
        ok = ok && isHex64(fields[0]) && parseInt(fields[1], size) && parseInt(fields[2], mtime) &&
             parseInt(fields[3], volume) && parseInt(fields[4], index) && !line.empty();
        if (!ok) {
            // One bad line discards the entries already read as well, so a damaged file never
            // gives a partly filled cache.
            cache.entries.clear();
            return newError("--cache " + file + " is damaged; every file is hashed again");
        }
        cache.entries[std::string(line)] = {std::string(fields[0]),
                                            {size, mtime, static_cast<uint64_t>(volume), static_cast<uint64_t>(index)}};
    }
    if (!text.empty() && !startsWith(text, std::string(kCacheHeader) + "\n")) {
        cache.entries.clear();
        return newError("--cache " + file + " is not a digest cache of this tool; every file is hashed again");
    }
    return {};
}

std::string digestCacheText(const DigestCache& cache, const std::vector<std::string>& roots) {
    std::string out = std::string(kCacheHeader) + "\n";
    // The map is ordered by path, so equal entries give equal text. An entry below a root is kept
    // only if it is in `fresh`; one whose file changed too recently to be recorded again is
    // therefore dropped too, and that file is read in the next run.
    for (const auto& [path, e] : cache.entries) {
        if (!cache.fresh.count(path)) {
            std::string rel;
            if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return pathBelow(r, path, rel); }))
                continue;  // below a folder hashed now, yet not seen: gone
        }
        out += e.sha256 + format(" %lld %lld %lld %lld ", static_cast<long long>(e.stamp.size),
                                 static_cast<long long>(e.stamp.mtime), static_cast<long long>(e.stamp.volume),
                                 static_cast<long long>(e.stamp.index)) +
               path + "\n";
    }
    return out;
}

Error hashAll(const std::string& root, std::vector<ScannedFile>& files, int jobs, DigestCache* cache, HashStats* stats) {
    const size_t n = files.size();
    std::vector<Error> errors(n);
    std::atomic<size_t> next{0}, finished{0}, fromCache{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::condition_variable cv;
    int64_t total = 0;
    // Summed before the workers start, since they overwrite these sizes with the ones they find.
    for (const ScannedFile& f : files) total += f.size;
    // A file changed within this moment of its hashing may change again within
    // the same tick of its clock: such a stamp is not trusted next time.
    const int64_t settled = cache ? cache->runStart - 2 * stampTicksPerSecond() : 0;
    auto worker = [&] {
        // Each index is handed out once by the atomic increment, so a worker writes errors[i] and
        // files[i] without a lock. After a failure no new file is begun, but those in progress are
        // finished.
        for (size_t i; !failed && (i = next++) < n;) {
            const std::string full = joinRel(root, files[i].rel);
            auto lookup = [&](const DiskStamp& stamp, Digest& d) {
                std::lock_guard lock(cache->m);
                auto it = cache->entries.find(full);
                // A hit needs an equal stamp and a modification time more than two seconds before
                // the run began.
                if (it == cache->entries.end() || !(it->second.stamp == stamp) || stamp.mtime >= settled) return false;
                d.sha256 = it->second.sha256;
                d.size = stamp.size;
                return true;
            };
            auto [d, err] = cache ? digestFile(full, lookup, [&](int64_t b) { bytes += b; })
                                  : digestFile(full, nullptr, [&](int64_t b) { bytes += b; });
            if (err) {
                errors[i] = err;
                failed = true;
            } else {
                // Recorded under the same age limit as the lookup uses. A path holding a newline
                // is left out because it would break the one-line entries of the cache file.
                if (cache && d.unchanged && d.stamp.mtime < settled && full.find('\n') == std::string::npos) {
                    std::lock_guard lock(cache->m);
                    cache->entries[full] = {d.sha256, d.stamp};
                    cache->fresh.insert(full);
                }
                fromCache += d.cached;
                files[i].sha256 = std::move(d.sha256);
                files[i].size = d.size;
            }
            finished++;
            // The count is raised before the lock is taken, so the waiting thread either sees it
            // in its test or is already waiting when the notice comes.
            std::lock_guard lock(m);
            cv.notify_one();
        }
    };
    const bool showProgress = stderrIsTerminal();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    // With 8 jobs and 3 files, 3 threads start. An empty list still gets one thread, which ends at
    // once; the inner max keeps the upper bound from falling below the lower one, as clamp
    // requires.
    size_t threads = std::clamp<size_t>(static_cast<size_t>(jobs), 1, std::max<size_t>(n, 1));
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    {
        std::unique_lock lock(m);
        while (finished < n && !failed) {
            cv.wait_for(lock, kProgressEvery);
            if (showProgress)
                writeStderr(format("\rHashing: %zu of %zu files, %s of %s", finished.load(), n, mib(bytes).c_str(),
                                   mib(total).c_str()) + "    ");
        }
    }
    // The workers hold references to the locals here, and the errors and results may be read only
    // after every thread has ended.
    for (std::thread& t : pool) t.join();
    if (showProgress) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string cached = fromCache ? format(" (%zu from the digest cache)", fromCache.load()) : "";
        writeStderr(format("\rHashed %zu files%s, %s in %.1f s on %zu threads", finished.load(), cached.c_str(),
                           mib(bytes).c_str(), seconds, threads) + "    \n");
    }
    if (stats) {
        stats->bytes = bytes;
        stats->cached = fromCache;
    }
    // Several threads may have failed; going by index picks the earliest recorded error in list
    // order, not the first in time.
    for (size_t i = 0; i < n; ++i)
        if (errors[i]) return prefixError(files[i].rel + ": ", errors[i]);
    return {};
}

// 17179869184 bytes become 16777216 KiB, then 16384 MiB, then "16.0 GiB". TiB is the last unit, so
// larger amounts stay in it: 2048 TiB prints as "2048.0 TiB".
std::string humanBytes(int64_t bytes) {
    if (bytes < 1024) return format("%lld bytes", static_cast<long long>(bytes));
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    return format("%.1f %s", v, units[u]);
}

}  // namespace vdl::tool
