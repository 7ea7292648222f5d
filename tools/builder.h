#pragma once
// The manifest tool's pure part: the command line, the launcher's path rules
// applied to a scanned folder, and the exact bytes of both manifests. No file
// system access, so the Windows and the native tool share it unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vdl::tool {

inline constexpr char kToolName[] = "VendralManifestBuilder";
// The web-alias folder below the published root; never part of the client.
inline constexpr char kWebAliasFolder[] = "_vdlweb";

enum class Command { Help, Client, Update, Keygen, Verify };

struct Options {
    Command command = Command::Help;
    bool help = false;  // "<command> --help"
    std::string root;
    std::string baseURL;
    std::string version;
    std::string output;       // empty: standard output
    std::string previous;     // update: a folder or a manifest file
    std::string manifestURL;  // optional: where the manifest itself will be served
    std::vector<std::string> mirrors;  // other base URLs serving the same folder
    bool clearCache = false;
    bool webAlias = true;
    int jobs = 0;  // 0: one per processor
    std::string signKey;   // client, update: the private key that signs the output
    int expiresInDays = 0; // 0: not given (a signed manifest expires after kDefaultExpiryDays)
    std::string privateKey, publicKey;  // keygen: files to create; verify: publicKey
    std::string manifest;               // verify: the manifest file (its signature beside it)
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

// Parses the arguments after the program name. An error is a usage error (exit code 2).
Result<Options> parseArgs(const std::vector<std::string>& args);
// The help text for the command (Help: the overview).
std::string usageText(Command c);

// One file of the published folder: its relative path with forward slashes.
struct ScannedFile {
    std::string rel;
    std::string sha256;
    int64_t size = 0;
};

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
// The file paths (forward slashes) of a previous manifest's text (an update or
// a full-client manifest); metadata entries are left out.
Result<std::vector<std::string>> previousManifestPaths(std::string_view text);

// Both documents: two-space indent, LF line ends, a final newline.
// With mirrors (checked bases), the manifest also names its base URL and the
// mirrors, so the launcher can fetch every file from them too.
std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors = {},
                               const Stamps& stamps = {});
std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps = {},
                               const std::vector<std::string>& mirrors = {});
// The one-line public key inside a key file: the line itself, or the body of a
// "PUBLIC KEY" PEM block; returned as DER.
Result<std::string> readPublicKeyText(std::string_view text);

}  // namespace vdl::tool
