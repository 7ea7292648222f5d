#pragma once
// Hashing a folder's files on every core, with an optional digest cache that
// trusts file stamps: a file whose path, size, modification time and inode (file
// index on Windows) are those recorded is not read again.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/rules.h"
#include "tools/treefs.h"

namespace vdl::tool {

struct DigestCache {
    struct Entry {
        std::string sha256;
        DiskStamp stamp;
    };
    std::string file;                      // empty: no cache
    std::map<std::string, Entry> entries;  // by absolute path, as loaded and as learnt
    std::set<std::string> fresh;           // paths confirmed or learnt in this run
    std::mutex m;
    int64_t runStart = 0;                  // stampTimeNow() when the run began
};

// Reads the cache file; a missing file is an empty cache, a damaged one is
// reported and then counts as empty.
Error loadDigestCache(DigestCache& cache, const std::string& file);
// The cache as a file: what this run confirmed or learnt, and what it holds of
// other folders (everything below `roots` that this run did not see is gone).
std::string digestCacheText(const DigestCache& cache, const std::vector<std::string>& roots);

struct HashStats {
    int64_t bytes = 0;   // bytes of all files
    size_t cached = 0;   // files taken from the cache
};

// Hashes every file below `root` on `jobs` threads; the results keep the order
// of `files`, whose sizes (from the listing) give the progress its total. The
// first failure in that order is returned, naming its file.
Error hashAll(const std::string& root, std::vector<ScannedFile>& files, int jobs, DigestCache* cache,
              HashStats* stats = nullptr);

// "512 bytes", "1.5 KiB", "16.0 GiB".
std::string humanBytes(int64_t bytes);

}  // namespace vdl::tool
