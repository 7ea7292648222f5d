#pragma once
// The launcher's rules applied to a published folder: which files it holds and
// at which URLs, where their chunk indexes and web-alias copies lie, what the
// launcher would refuse, and what an update deletes. No file system access.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/options.h"

namespace vdl::tool {

// The web-alias folder below the published root; never part of the client.
inline constexpr char kWebAliasFolder[] = "_vdlweb";
// The chunk indexes of large files, below the published root; never part of the client.
inline constexpr char kChunkFolder[] = "_vdlchunks";

// One file of the published folder: its relative path with forward slashes.
struct ScannedFile {
    std::string rel;
    std::string sha256;
    int64_t size = 0;
    // Its chunk index below the root ("_vdlchunks/..."), with the index's own
    // size and SHA-256; empty when it has none.
    std::string chunksRel, chunksSha256;
    int64_t chunksSize = 0;
    // Its block file beside the index (fetched by range, so only its size is named).
    std::string blocksRel;
    int64_t blocksSize = 0;
};
// Where a file's chunk index lies below the root: named by the file's digest,
// so a file that did not change keeps its index.
std::string chunkIndexRel(const std::string& sha256);
std::string blockFileRel(const std::string& sha256);

// A refused file: its relative path and why.
struct Refusal {
    std::string rel;
    std::string reason;
};

// The base URL with surrounding white space and trailing slashes removed, after
// the updater URL rule and the checks a base needs (no query, no fragment);
// `manifestURL`, when given, must name the same host.
Result<std::string> checkBaseURL(const std::string& raw, const std::string& manifestURL, Command c);
// A --mirror URL checked as --base-url is, with surrounding white space and
// trailing slashes removed.
Result<std::string> checkMirrorURL(const std::string& raw);
// base + "/" + the relative path percent-encoded as a URL path.
std::string fileURL(const std::string& base, const std::string& rel);

// A path as Windows compares file names: without regard to letter case.
std::string foldPath(std::string_view rel);
// A manifest's path in the tool's form: forward slashes, cleaned, relative
// (empty for the root itself).
std::string slashPath(std::string_view p);

// Whether the launcher's metadata filter leaves the path out of either manifest.
bool skippedAsMetadata(const std::string& rel);
// Whether a --exclude pattern names `rel` or a folder on its way. Letter case
// is ignored; '*' and '?' stay within one name, "**" crosses folders; a pattern
// without '/' names a file or folder at any depth, one with '/' a path from the
// top; a trailing '/' names folders only. `isFolder` tells what `rel` is.
bool excludedPath(const std::vector<std::string>& patterns, const std::string& rel, bool isFolder);
bool globMatch(std::string_view pattern, std::string_view text);
// The folder at the top of a client that holds what its players made (their
// settings and account names, caches, screenshots, crash reports, logs) when
// `rel` lies in one, as the refusal names it; otherwise empty.
std::string playerDataFolder(const std::string& rel);
// Why a file of a player-data folder is not published.
std::string playerDataReason(const std::string& folder);
// The reason the full-client installer would refuse or misplace the path, or empty.
std::string clientPathProblem(const std::string& rel);
// The reason the updater would refuse or misplace the path, or empty.
std::string updatePathProblem(const std::string& rel);
// Paths that Windows would take for one file (letters compared without case):
// every path after the first of such a group, with the first named as the reason.
std::vector<Refusal> caseCollisions(const std::vector<std::string>& sortedRels);
// The alias path below the web-alias folder for a path with a dot-leading
// segment, or empty when the path needs none.
std::string webAliasRel(const std::string& rel);

// Paths of the previous version that the current one no longer holds, sorted; a
// previous path that names a current file in other letters stays (Windows would
// remove the new file).
std::vector<std::string> deletedPaths(const std::vector<std::string>& previous, const std::vector<std::string>& current);

// An earlier version: its files and, for an update manifest, what it deleted
// (forward slashes; metadata entries left out).
struct PreviousVersion {
    std::string name;  // as given on the command line
    std::vector<std::string> files;
    std::vector<std::string> deletes;
};
Result<PreviousVersion> previousManifest(std::string_view text);

// What an update deletes: every file an earlier version held that this one does
// not, and every earlier deletion carried forward, minus the files that are back.
struct DeletePlan {
    std::vector<std::string> deletes;  // sorted
    std::vector<Refusal> dropped;      // paths the launcher would refuse to delete
    std::vector<std::string> massDelete;  // why --allow-mass-delete is needed
};
// A deletion of more than a tenth of an earlier version's files, or of any
// archive (*.MPQ), is a mass deletion.
DeletePlan planDeletes(const std::vector<PreviousVersion>& previous, const std::vector<std::string>& current);

}  // namespace vdl::tool
