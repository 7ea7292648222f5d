// diff OLD NEW: what changes between two versions of a client, and what a
// player on the older one downloads to reach the newer.
#include "tools/diff.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "delta/chunks.h"
#include "base/text.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/hashing.h"
#include "tools/options.h"
#include "tools/treefs.h"
#include "updater/policy.h"

namespace vdl::tool {

// Compares by folded path, so a file whose path differs only in ways foldPath evens out is the
// same file, not one deleted and one added. A difference in digest or size makes it changed.
// Unchanged files are left out.
std::vector<Difference> diffVersions(const std::vector<ScannedFile>& older, const std::vector<ScannedFile>& newer) {
    // The maps point into the caller's lists and live only for this call; the results are copies.
    std::map<std::string, const ScannedFile*> before, after;
    for (const ScannedFile& f : older) before[foldPath(f.rel)] = &f;
    for (const ScannedFile& f : newer) after[foldPath(f.rel)] = &f;
    std::vector<Difference> out;
    for (const auto& [key, f] : after) {
        auto it = before.find(key);
        if (it == before.end())
            out.push_back({Difference::Kind::Added, f->rel, 0, f->size});
        else if (!equalFold(it->second->sha256, f->sha256) || it->second->size != f->size)
            out.push_back({Difference::Kind::Changed, f->rel, it->second->size, f->size});
    }
    // Only the older version's leftovers are missing by now; files in both were handled above.
    for (const auto& [key, f] : before)
        if (!after.count(key)) out.push_back({Difference::Kind::Deleted, f->rel, f->size, 0});
    // The maps are ordered by folded key and the deleted files come last, so the list is sorted
    // again by the path shown.
    std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) { return a.path < b.path; });
    return out;
}

// Gives a manifest the same shape as a scanned folder, so diffVersions can compare either with
// either. Digests are lowered, and entries with an empty path or metadata are dropped.
Result<std::vector<ScannedFile>> manifestFiles(std::string_view text) {
    text = trimSpace(text);
    // Trimmed again because white space may follow the byte order mark.
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    auto [m, err] = decodeManifest(text);
    if (err) return {{}, err};
    std::vector<ScannedFile> out;
    for (const ManifestFile& f : m.Files)
        if (std::string rel = slashPath(f.Path); !rel.empty() && !skippedAsMetadata(rel))
            out.push_back({rel, toLowerAscii(f.SHA256), f.Size});
    return {std::move(out), {}};
}

namespace {

struct Version {
    std::string root;  // a folder's absolute path; empty for a manifest
    std::vector<ScannedFile> files;
};

// Takes a folder or a manifest file. A folder is listed and hashed; a manifest already carries its
// digests and leaves `root` empty, which tells diff there are no contents to cut into chunks.
Result<Version> readVersion(const std::string& given, DigestCache* cache, int jobs) {
    auto [abs, aerr] = absolutePath(given);
    if (aerr) return {{}, aerr};
    Version v;
    // A path that does not exist also comes this way and fails when it is read.
    if (!isDirectory(abs)) {
        auto [text, rerr] = readWholeFile(abs);
        if (rerr) return {{}, rerr};
        auto [files, merr] = manifestFiles(text);
        if (merr) return {{}, prefixError(given + " is neither a folder nor a manifest: ", merr)};
        v.files = std::move(files);
        return {std::move(v), {}};
    }
    v.root = abs;
    auto [listing, lerr] = listFiles(abs, nullptr);
    if (lerr) return {{}, lerr};
    // A refused file is only warned about, so the comparison goes on without it.
    for (const Refusal& r : listing.problems) say("warning: left out " + given + "/" + r.rel + ": " + r.reason);
    for (const ListedFile& f : listing.files)
        if (!skippedAsMetadata(f.rel)) v.files.push_back({f.rel, "", f.size});
    std::sort(v.files.begin(), v.files.end(), [](const ScannedFile& a, const ScannedFile& b) { return a.rel < b.rel; });
    if (Error e = hashAll(abs, v.files, jobs, cache)) return {{}, e};
    return {std::move(v), {}};
}

// The chunks of a file as the tool indexes it.
Result<std::vector<Chunk>> fileChunks(const std::string& file) {
    // Fed in pieces of 1 MiB, so a large file is never held in memory whole. Both versions must be
    // cut with the same chunk sizes, or equal content would not give equal chunks.
    ChunkFeeder feeder{chunkSizes(kChunkAverageBitsDefault)};
    Error e = readChunks(file, size_t(1) << 20, [&](const uint8_t* data, size_t n) { chunkFeed(feeder, data, n); });
    if (e) return {{}, e};
    return {chunkFinish(feeder), {}};
}

// What a player holding `olderFile` fetches to reach `newerFile` by chunks: the
// index and the chunks it lacks.
struct ChunkCost {
    int64_t index = 0, chunks = 0;
};
Result<ChunkCost> chunkCost(const std::string& olderFile, const std::string& newerFile) {
    auto [older, oerr] = fileChunks(olderFile);
    if (oerr) return {{}, oerr};
    auto [newer, nerr] = fileChunks(newerFile);
    if (nerr) return {{}, nerr};
    // The file's size is where its last chunk ends: offset 900 and length 100 give 1000. An empty
    // file has no chunks and counts as 0.
    ChunkIndex wanted{kChunkAverageBitsDefault, newer.empty() ? 0 : newer.back().offset + newer.back().length, newer};
    return {{static_cast<int64_t>(chunkIndexBytes(newer.size())),
             static_cast<int64_t>(planChunks(wanted, older).fetchBytes)}, {}};
}

std::string sizeChange(const Difference& d) {
    if (d.kind == Difference::Kind::Added) return " (" + humanBytes(d.newSize) + ")";
    if (d.kind == Difference::Kind::Deleted) return " (" + humanBytes(d.oldSize) + ")";
    return " (" + humanBytes(d.oldSize) + " -> " + humanBytes(d.newSize) + ")";
}

}  // namespace

int diff(const Options& o) {
    // hardware_concurrency may return 0 when the number is unknown, so at least one job is used.
    const int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    DigestCache cache;
    // Stays null without a cache file, and both versions are then hashed without one.
    DigestCache* useCache = nullptr;
    if (!o.cacheFile.empty()) {
        auto [abs, aerr] = absolutePath(o.cacheFile);
        if (aerr || !isDirectory(parentFolder(abs))) return usageError("--cache: no folder to hold " + o.cacheFile);
        // A cache that cannot be loaded costs only time, so it is a warning and the run goes on.
        if (Error e = loadDigestCache(cache, abs)) say("warning: " + e.text());
        useCache = &cache;
    }
    auto [older, oerr] = readVersion(o.manifest, useCache, jobs);
    if (oerr) return failure(oerr.text());
    auto [newer, nerr] = readVersion(o.newer, useCache, jobs);
    if (nerr) return failure(nerr.text());
    // Saved before the comparison, so that a later error does not lose the digests just computed.
    if (useCache) {
        std::vector<std::string> roots;
        for (const Version* v : {&older, &newer})
            if (!v->root.empty()) roots.push_back(v->root);
        auto [out, rerr] = reserveFile(cache.file);
        Error e = rerr;
        // Each step runs only if the one before succeeded; a failure of any ends as a warning,
        // because the comparison does not need the saved cache.
        if (!e) e = fillPending(out, digestCacheText(cache, roots));
        if (!e) e = commitPending(out);
        if (e) say("warning: the digest cache was not saved: " + e.text());
    }

    const std::vector<Difference> diffs = diffVersions(older.files, newer.files);
    std::string text;
    size_t changed = 0, added = 0, deleted = 0;
    int64_t download = 0, indexBytes = 0, saved = 0;
    size_t indexed = 0;
    // Chunks are cut from the files' contents, so both versions must be folders.
    const bool chunks = !older.root.empty() && !newer.root.empty();
    std::map<std::string, std::string> olderPath;  // folded -> as the older version spells it
    for (const ScannedFile& f : older.files) olderPath[toLowerAscii(f.rel)] = f.rel;
    for (const Difference& d : diffs) {
        const char* word = d.kind == Difference::Kind::Changed ? "changed" : d.kind == Difference::Kind::Added ? "added  " : "deleted";
        text += std::string(word) + "  " + d.path + sizeChange(d) + "\n";
        if (d.kind == Difference::Kind::Deleted) {
            ++deleted;
            continue;
        }
        ++(d.kind == Difference::Kind::Changed ? changed : added);
        // The plain download takes every added or changed file whole.
        download += d.newSize;
        // An added file has no older copy to take chunks from, and a file below the minimum is
        // counted whole.
        if (d.kind == Difference::Kind::Changed && chunks && d.newSize >= kDefaultChunkMin) {
            auto [cost, cerr] = chunkCost(joinRel(older.root, olderPath[toLowerAscii(d.path)]), joinRel(newer.root, d.path));
            if (cerr) return failure(cerr.text());
            ++indexed;
            indexBytes += cost.index;
            // The gain over a whole download: a file of 100 MiB with 1 MiB of index and 9 MiB of
            // missing chunks adds 90 MiB, and the last line prints `download - saved`, 10 MiB.
            saved += d.newSize - cost.index - cost.chunks;
        }
    }
    // Deleted files are not in the newer list, so only changed and added ones are taken off.
    const size_t unchanged = newer.files.size() - changed - added;
    text += format("%zu changed, %zu added, %zu deleted, %zu unchanged\n", changed, added, deleted, unchanged);
    text += format("A player on %s downloads %zu files, %s (%lld bytes), to reach %s\n", o.manifest.c_str(),
                   changed + added, humanBytes(download).c_str(), static_cast<long long>(download), o.newer.c_str());
    if (indexed > 0)
        text += format("With chunk indexes (%zu changed file%s from %s), a player downloads %s (%lld bytes), "
                       "%s of it indexes\n",
                       indexed, indexed == 1 ? "" : "s", humanBytes(kDefaultChunkMin).c_str(),
                       humanBytes(download - saved).c_str(), static_cast<long long>(download - saved),
                       humanBytes(indexBytes).c_str());
    if (Error e = writeStdout(text)) return failure(e.text());
    return 0;
}

}  // namespace vdl::tool
