#pragma once
// What the manifest tool needs from the file system, in two implementations:
// the launcher's own wide-path file layer on Windows (treefs_win.cpp) and POSIX
// with std::filesystem elsewhere (treefs_posix.cpp). Relative paths use '/'.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/rules.h"

namespace vdl::tool {

// The absolute, cleaned form of a path from the command line.
Result<std::string> absolutePath(const std::string& p);
bool isDirectory(const std::string& p);
// `rel` (forward slashes) below `root`, in the system's form.
std::string joinRel(const std::string& root, std::string_view rel);
// The folder that holds an absolute path.
std::string parentFolder(const std::string& p);
// Whether the absolute path `p` lies below the folder `root` as written (no
// links followed); `rel` is then its path below it with forward slashes.
bool pathBelow(const std::string& root, const std::string& p, std::string& rel);
// What names one file or folder however it is reached (links followed): its
// device or volume and its file number.
Result<std::string> pathIdentity(const std::string& p);

// What tells one version of a file from another without reading it.
struct DiskStamp {
    int64_t size = 0;
    int64_t mtime = 0;    // nanoseconds since 1970 (POSIX), 100 ns units since 1601 (Windows)
    uint64_t volume = 0;  // device or volume serial number
    uint64_t index = 0;   // inode or file index
    bool operator==(const DiskStamp&) const = default;
};
// The current time in the units of DiskStamp::mtime.
int64_t stampTimeNow();
// DiskStamp::mtime units in one second.
int64_t stampTicksPerSecond();

struct ListedFile {
    std::string rel;
    int64_t size = 0;
};

struct Listing {
    std::vector<ListedFile> files;     // in no particular order
    std::vector<Refusal> problems;     // every entry that cannot be published as it is
    std::set<std::string> folderIds;   // pathIdentity of every folder walked, the root's included
};

// Every file below `root`. The top-level web-alias and chunk folders are left out, and so is
// whatever `skip(rel, isFolder)` names (a folder with all it holds). A link to a
// folder, a special file, a name that is not UTF-8 or an unreadable folder is
// a problem that names it; the listing goes on past it.
Result<Listing> listFiles(const std::string& root, const std::function<bool(const std::string&, bool)>& skip);

struct Digest {
    std::string sha256;   // 64 lower-case hexadecimal digits
    int64_t size = 0;     // the bytes hashed
    DiskStamp stamp;      // of the file as it was opened
    bool unchanged = false;  // the stamp was the same after reading it
    bool cached = false;     // taken from the digest cache, not read
};
// Hashes the file with the launcher's SHA-256. `cached(stamp, digest)` may give
// the digest of a file whose stamp it knows instead; `progress` hears of every
// chunk read, in bytes.
Result<Digest> digestFile(const std::string& path, const std::function<bool(const DiskStamp&, Digest&)>& cached,
                          const std::function<void(int64_t)>& progress);

// Reads the file from start to end in pieces of at most `chunk` bytes, each
// handed to `take` (the last may be shorter).
Error readChunks(const std::string& path, size_t chunk, const std::function<void(const uint8_t*, size_t)>& take);

// Makes `alias` hold what `source` holds: a hard link where the file system
// allows one, a copy otherwise; whatever was at `alias` is replaced, and the
// folders it needs are created. Returns whether it is a link.
Result<bool> placeAlias(const std::string& source, const std::string& alias);
// Removes every file below `folder` whose relative path `keep` does not name
// (compared as the file system compares names), then the folders left empty.
Error pruneFolder(const std::string& folder, const std::set<std::string>& keep);

Result<std::string> readWholeFile(const std::string& path);
// Creates the folder and every folder on its way that is missing.
Error makeFolders(const std::string& path);
Error removeFile(const std::string& path);

// A file written under a temporary name beside its place and renamed over it
// once everything is ready, so a web server never serves half of it. The
// temporary file is removed unless the file was committed.
struct PendingFile {
    std::string path, temp;
    bool committed = false;
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&& o) noexcept;
    ~PendingFile();
};
// Creates the empty temporary file at once, so that a place that cannot be
// written is found out before any other work.
Result<PendingFile> reserveFile(const std::string& path);
// Writes the temporary file whole and flushes it to the disk.
Error fillPending(PendingFile& f, std::string_view data);
// Renames the temporary file over the file's place.
Error commitPending(PendingFile& f);

Error writeStdout(std::string_view data);
void writeStderr(std::string_view text);
// Progress is shown only to a person watching a terminal.
bool stderrIsTerminal();

}  // namespace vdl::tool
