#pragma once
// The tool's command line: the commands, their options, and the help texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delta/chunks.h"
#include "base/error.h"

namespace vdl::tool {

inline constexpr char kToolName[] = "VendralManifestBuilder";
// Files from this size get a chunk index unless --chunk-min says otherwise.
inline constexpr int64_t kDefaultChunkMin = int64_t(4) << 20;

enum class Command { Help, Client, Update, Keygen, Verify, Sign, Diff, Check, Feed };

// feed: --maintenance FROM UNTIL TEXT and each --news TITLE DATE URL, as given.
struct FeedMaintenanceArg {
    std::string from, until, text;
};
struct FeedNewsArg {
    std::string title, date, url;
};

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
    std::string minimumVersion;  // update: launchers below it must take the offer (--minimum-version)
    int rollout = -1;            // update: the share of installations offered it, 0 to 100 (-1: all)
    std::optional<std::string> feedMessage;           // feed: --message
    std::optional<FeedMaintenanceArg> maintenance;    // feed: --maintenance
    std::vector<FeedNewsArg> news;                    // feed: --news, in order
};

// Parses the arguments after the program name. An error is a usage error (exit code 2).
Result<Options> parseArgs(const std::vector<std::string>& args);
// The help text for the command (Help: the overview).
std::string usageText(Command c);

// A size as given to --chunk-min and --chunk-average: bytes, or with K, M or G
// (KiB, MiB, GiB; "4M", "4MiB" and "4194304" are one size).
Result<int64_t> parseSize(const std::string& text);

}  // namespace vdl::tool
