#pragma once
// File-system operations on UTF-8 paths, always through the wide Windows API.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vdl {

struct FileInfo {
    bool isDir = false;
    int64_t size = 0;
    uint32_t attributes = 0;
};

// What tells one version of a file from another without reading it: its length,
// last-write time (100-ns units since 1601, as Windows keeps it) and its file
// ID (volume serial number and file index).
struct FileStamp {
    int64_t size = 0;
    int64_t writeTime = 0;
    uint32_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileStamp&) const = default;
};

struct DirEntry {
    std::string name;
    bool isDir = false;
};

// The wide form of a path for Windows calls; long absolute paths get the \\?\ prefix.
std::wstring winPath(const std::string& p);

Result<FileInfo> statPath(const std::string& p);  // follows nothing special; reports not-found errors
bool fileExists(const std::string& p);             // exists and is not a folder
bool pathExists(const std::string& p);

// The stamp of a file (a folder is an error).
Result<FileStamp> fileStamp(const std::string& p);
// The current time in the units of FileStamp::writeTime.
int64_t fileTimeNow();

Result<std::string> readFile(const std::string& p);
// Creates or truncates, writes, closes; an ordinary, writable file.
Error writeFile(const std::string& p, std::string_view data);
// Writes a temporary file beside `p`, flushes it to the disk and renames it over
// `p`: after a crash or power loss `p` holds either its old or its new bytes.
Error writeFileDurable(const std::string& p, std::string_view data);
Error appendFile(const std::string& p, std::string_view data);
Error makeDirs(const std::string& p);
// Removes a file (clearing its read-only attribute if needed) or an empty folder.
Error removePath(const std::string& p);
// Removes a file or a folder with everything in it; a missing path is not an error.
// Links and junctions inside are removed, never followed.
Error removeAll(const std::string& p);
Error renameReplace(const std::string& from, const std::string& to);
// The first existing element of `rel` below `root` that is a symbolic link or
// junction, or empty: writing through one would land outside `root`. The last
// element counts only when `includeLast` is set (a link that is itself the
// target is replaced or removed, never followed).
std::string linkBelowRoot(const std::string& root, const std::string& rel, bool includeLast);
// "refusing to write through a link inside the client folder: <link>"
Error refuseLinkWrite(const std::string& link);
// False when the disk holding `p` is known to pay for seeking (a spinning disk),
// where two files read at once are slower than one after the other. A disk that
// cannot say counts as one that does not pay.
bool readsInParallelWell(const std::string& p);
// Entries sorted by name in byte order.
Result<std::vector<DirEntry>> readDir(const std::string& p);

Result<std::string> absPath(const std::string& p);
Result<std::string> executablePath();
std::string tempDir();
bool lookupEnv(const std::string& name, std::string& value);
std::string getEnv(const std::string& name);
// $NAME and ${NAME} replaced by environment values (empty when unset).
std::string expandEnvRefs(const std::string& s);
uint32_t processId();

// An open file; closed on destruction.
struct File {
    void* handle = nullptr;  // HANDLE; null when closed
    std::string path;

    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    ~File();

    bool isOpen() const { return handle != nullptr; }
    // Bytes read; 0 at the end of the file.
    Result<size_t> read(void* buffer, size_t size);
    Error writeAll(const void* data, size_t size);
    Result<int64_t> size() const;
    Result<FileStamp> stamp() const;
    // Asks Windows to put the written bytes on the disk now.
    Error flush();
    Error close();
};

enum class OpenMode { Read, WriteTruncate, WriteAppend };
// Read allows other readers and writers; write modes create the file when missing.
Result<File> openFile(const std::string& p, OpenMode mode, bool sequential = true);

}  // namespace vdl
