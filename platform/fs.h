#pragma once
// File-system operations on UTF-8 paths, always through the wide Windows API.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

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

// The stamps of the plain files of one folder, read from one listing of it.
struct FolderStamps {
    struct Listed {
        std::wstring name;               // as the folder spells it
        std::optional<FileStamp> stamp;  // none: not a plain file, or two names alike but for case
    };
    std::unordered_map<std::wstring, Listed> byName;  // by name with letter case folded

    // What fileStamp would give for the file `name` of this folder, or null when
    // the listing cannot stand in for it: a name not listed, a folder, a link, a
    // file whose ID the listing does not give, a name Windows reads otherwise.
    const FileStamp* find(const std::string& name) const;
};
Result<FolderStamps> listFolderStamps(const std::string& dir);
// fileStamp of each of `paths`, reading a folder with several of them once
// instead of opening each file; whatever the listing cannot vouch for is
// opened as fileStamp does.
std::vector<Result<FileStamp>> fileStamps(const std::vector<std::string>& paths);
// fileStamp for files taken one at a time as they are written, a few folders
// holding many of them: each folder's volume is asked once, the rest is read
// from the file's handle. Under Wine asking a file for its volume is a round
// trip to another process (the mount manager), a few ms on a busy machine.
// A file is on its folder's volume, as a folder listing gives it; a file that is
// a link to another volume only gets a stamp no later check will match.
// Safe to use from several threads.
struct StampTaker {
    std::mutex m;
    std::unordered_map<std::wstring, uint32_t> volumes;  // by folder, as winPath gives it
    Result<FileStamp> take(const std::string& p);
};
// The current time in the units of FileStamp::writeTime.
int64_t fileTimeNow();

Result<std::string> readFile(const std::string& p);
// Creates or truncates, writes, closes; an ordinary, writable file.
Error writeFile(const std::string& p, std::string_view data);
// Writes a temporary file beside `p`, flushes it to the disk and renames it over
// `p`: after a crash or power loss `p` holds either its old or its new bytes.
Error writeFileDurable(const std::string& p, std::string_view data);
Error appendFile(const std::string& p, std::string_view data);
// Cuts the file at `p` to `length` bytes (never through a link, as openFile writes).
Error truncateFile(const std::string& p, int64_t length);
Error makeDirs(const std::string& p);
// Removes a file (clearing its read-only attribute if needed) or an empty folder.
Error removePath(const std::string& p);
// Removes a file or a folder with everything in it; a missing path is not an error.
// Links and junctions inside are removed, never followed.
Error removeAll(const std::string& p);
Error renameReplace(const std::string& from, const std::string& to);
// renameReplace that also moves to another volume, by copying and then deleting.
Error moveReplace(const std::string& from, const std::string& to);
// renameReplace that returns only once the new name is on the disk.
Error renameDurably(const std::string& from, const std::string& to);
// What names one folder or file however it is spelled (drive letters, short
// names, links and junctions on the way): the volume serial number and file ID
// of an open handle, in hexadecimal.
Result<std::string> fileIdentity(const std::string& p);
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
    // Exactly `size` bytes; an error ("<path> ended early") when the file ends before.
    Error readExactly(void* buffer, size_t size);
    Error writeAll(const void* data, size_t size);
    // Moves the position of the next read or write to `offset` from the start.
    Error seek(int64_t offset);
    Result<int64_t> size() const;
    // Cuts the file to `length` bytes (or lengthens it with zeros).
    Error setSize(int64_t length);
    Result<FileStamp> stamp() const;
    // Waits until the content written so far is on the disk.
    Error flush();
    // The last-write time in 100 ns units since 1601, as Windows keeps it.
    Result<uint64_t> lastWriteTime() const;
    Error setLastWriteTime(uint64_t t);
    Error close();
};

// WriteNew is WriteTruncate for a name just seen missing: it tries to create the
// file first, which saves a lookup (under Wine, one that lists the folder).
enum class OpenMode { Read, WriteTruncate, WriteAppend, WriteNew };
// Read allows other readers and writers; write modes create the file when missing.
// Writes never go through a link: when the name is a symbolic link, a junction or
// a hard link (or Wine shows a Unix link as the file it points to), the name is
// removed and a new, empty ordinary file made in its place, so what the link
// reaches is never written. Folder links on the way to the name are followed.
Result<File> openFile(const std::string& p, OpenMode mode, bool sequential = true);

// The one way to change an existing file where it stands (its bytes stay, others
// may only read it meanwhile): refused with errSharedFile, the name left as it
// is, when writing would also change a file outside the name (a link, or a file
// with further hard links); never creates the file.
extern const Error errSharedFile;
Result<File> openToPatch(const std::string& p);

// Whether a file whose resolved path is `file` lies outside the folder whose
// resolved path is `folder` (both as GetFinalPathNameByHandle gives them, without
// the \\?\ prefix): true also when either is empty or `file` names no folder, so
// a file that cannot be placed is treated as shared.
bool finalPathLeavesFolder(const std::wstring& file, const std::wstring& folder);

}  // namespace vdl
