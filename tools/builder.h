#pragma once
// The manifest tool's pure part: the command line, the launcher's path rules
// applied to a scanned folder, and the exact bytes of both manifests. No file
// system access, so the Windows and the native tool share it unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delta/chunks.h"
#include "base/error.h"

namespace vdl::tool {

inline constexpr char kToolName[] = "VendralManifestBuilder";
// The web-alias folder below the published root; never part of the client.
inline constexpr char kWebAliasFolder[] = "_vdlweb";
// The chunk indexes of large files, below the published root; never part of the client.
inline constexpr char kChunkFolder[] = "_vdlchunks";
// Files from this size get a chunk index unless --chunk-min says otherwise.
inline constexpr int64_t kDefaultChunkMin = int64_t(4) << 20;

enum class Command { Help, Client, Update, Keygen, Verify, Sign, Diff, Check };

struct Options {
    Command command = Command::Help;
    bool help = false;  // "<command> --help"
    std::string root;
    std::string baseURL;
    std::string version;
    std::string output;       // empty: standard output
    std::vector<std::string> previous;  // update: earlier versions' folders or manifest files
    bool allowMassDelete = false;
    std::string manifestURL;  // optional: where the manifest itself will be served
    std::vector<std::string> mirrors;  // other base URLs serving the same folder
    bool spread = false;               // launchers start each file at a source of its own
    std::vector<std::string> excludes;  // --exclude patterns
    bool allowPlayerData = false;
    std::string cacheFile;  // --cache: the digest cache, or empty
    bool clearCache = false;
    bool requireUpdate = false;
    bool webAlias = true;
    bool chunks = true;                      // --no-chunks turns the chunk indexes off
    int64_t chunkMin = kDefaultChunkMin;     // --chunk-min
    uint32_t chunkAverageBits = kChunkAverageBitsDefault;        // --chunk-average, as a power of two
    int jobs = 0;  // 0: one per processor
    std::string signKey;   // client, update: the private key that signs the output
    int expiresInDays = 0; // 0: not given (a signed manifest expires after kDefaultExpiryDays)
    std::string privateKey, publicKey;  // keygen: files to create
    std::vector<std::string> publicKeys;  // verify, check: --key, any of which may have signed
    std::string manifest;  // verify, sign: the manifest file (its signature beside it); check: its URL; diff: OLD
    std::string newer;     // diff: NEW
    bool deep = false;     // check: every file read whole and hashed
    std::string launcherFile;  // update: a new launcher executable to offer (--launcher)
    std::string launcherURL;   // update: where it is served (--launcher-url)
};

// How long a signed manifest stays valid without --expires-in; launchers refuse
// a signed manifest without an expiry. Past kLongExpiryDays the tool warns.
inline constexpr int kDefaultExpiryDays = 30;
inline constexpr int kLongExpiryDays = 365;

// The fields written into a signed manifest (empty: left out).
struct Stamps {
    std::string issuedAt;
    std::string expiresAt;
    std::string manifestURL;  // "manifestUrl": where it is published (--manifest-url)
};

// A manifest's text as the launcher reads it: white space and a byte-order mark
// around it ignored.
std::string normalisedManifest(std::string_view text);
// Whether a manifest's text is a full-client manifest (its "type" says so).
bool isClientManifest(std::string_view text);
// The fields of a manifest signed at `now` (seconds since 1970): it expires
// `expiresInDays` later (0: kDefaultExpiryDays) and names `manifestURL` (may be empty).
Stamps signingStamps(int expiresInDays, int64_t now, std::string_view manifestURL = {});
// The warning for an expiry past kLongExpiryDays ("" for a shorter one).
std::string longExpiryWarning(int expiresInDays);
// The manifest text with its "issuedAt" and "expiresAt" (and, when `stamps` names
// one, "manifestUrl") replaced by `stamps`, right after "version", where the tool
// writes them; every other byte stays.
Result<std::string> restampManifest(std::string_view text, const Stamps& stamps);

// Parses the arguments after the program name. An error is a usage error (exit code 2).
Result<Options> parseArgs(const std::vector<std::string>& args);
// The help text for the command (Help: the overview).
std::string usageText(Command c);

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
// A size as given to --chunk-min and --chunk-average: bytes, or with K, M or G
// (KiB, MiB, GiB; "4M", "4MiB" and "4194304" are one size).
Result<int64_t> parseSize(const std::string& text);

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

// Both documents: two-space indent, LF line ends, a final newline.
// With mirrors (checked bases), the manifest also names its base URL and the
// mirrors, so the launcher can fetch every file from them too.
// With `spread`, launchers start each file at a source of their own choosing.
std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors = {},
                               const Stamps& stamps = {}, bool spread = false);
// The "launcher" object of an update manifest: a launcher executable to offer.
struct LauncherEntry {
    std::string version, url, sha256;
    int64_t size = 0;
};
std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps = {},
                               const std::vector<std::string>& mirrors = {}, bool spread = false,
                               const LauncherEntry* launcher = nullptr, bool requireUpdate = false);
// The URL of the launcher file `fileName`: `launcherURL` when given, else the
// file's name beside `manifestURL`; an error says what is missing or wrong.
Result<std::string> launcherEntryURL(const std::string& launcherURL, const std::string& manifestURL,
                                     const std::string& fileName);
// Why the launcher could not read a manifest of `bytes` bytes (it reads at most
// its own limit for the kind and fails on a cut document), or empty.
std::string manifestSizeProblem(size_t bytes, bool client);
// One difference between two versions, by path (letter case ignored).
struct Difference {
    enum class Kind { Changed, Added, Deleted } kind;
    std::string path;  // as the newer version spells it (the older, when deleted)
    int64_t oldSize = 0, newSize = 0;
};
// Every file added, deleted or with other contents, sorted by path.
std::vector<Difference> diffVersions(const std::vector<ScannedFile>& older, const std::vector<ScannedFile>& newer);
// The entries of a manifest's text (either kind) as scanned files; metadata
// entries are left out.
Result<std::vector<ScannedFile>> manifestFiles(std::string_view text);

// The one-line public key inside a key file: the line itself, or the body of a
// "PUBLIC KEY" PEM block; returned as DER.
Result<std::string> readPublicKeyText(std::string_view text);

}  // namespace vdl::tool
