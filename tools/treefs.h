#pragma once
// What the manifest tool needs from the file system, in two implementations:
// the launcher's own wide-path file layer on Windows (treefs_win.cpp) and POSIX
// with std::filesystem elsewhere (treefs_posix.cpp). Relative paths use '/'.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vdl::tool {

// The absolute, cleaned form of a path from the command line.
Result<std::string> absolutePath(const std::string& p);
bool isDirectory(const std::string& p);
// `rel` (forward slashes) below `root`, in the system's form.
std::string joinRel(const std::string& root, std::string_view rel);
// The folder that holds an absolute path.
std::string parentFolder(const std::string& p);

// Every file below `root` as a relative path, in no particular order. The
// top-level web-alias folder and the file `exclude` (absolute, or empty) are
// left out. A link to a folder, a special file or a name that cannot be
// written in UTF-8 is an error that names it.
Result<std::vector<std::string>> listFiles(const std::string& root, const std::string& exclude);

struct Digest {
    std::string sha256;  // 64 lower-case hexadecimal digits
    int64_t size = 0;    // the bytes hashed
};
// Reads the whole file and hashes it with the launcher's SHA-256.
Result<Digest> digestFile(const std::string& path);

// Makes `alias` hold what `source` holds: a hard link where the file system
// allows one, a copy otherwise; whatever was at `alias` is replaced, and the
// folders it needs are created. Returns whether it is a link.
Result<bool> placeAlias(const std::string& source, const std::string& alias);
// Removes every file below `folder` whose relative path `keep` does not name
// (compared as the file system compares names), then the folders left empty.
Error pruneFolder(const std::string& folder, const std::set<std::string>& keep);

Result<std::string> readWholeFile(const std::string& path);
// Replaces `path` whole: written beside it first, then renamed over it, so a
// web server never serves half a manifest.
Error writeWholeFile(const std::string& path, std::string_view data);
Error writeStdout(std::string_view data);
void writeStderr(std::string_view text);
// Progress is shown only to a person watching a terminal.
bool stderrIsTerminal();

}  // namespace vdl::tool
