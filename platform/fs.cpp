#include "platform/fs.h"

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/paths.h"
#include "base/text.h"
#include "platform/win.h"
#include "platform/winnames.h"

namespace vdl {
namespace {

Error lastErr(const char* op, const std::string& p) {
    DWORD code = GetLastError();
    return winError(std::string(op) + " " + p, code);
}

bool isNotFoundCode(DWORD c) { return c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND; }

Error removeFileName(const std::string& p);

}  // namespace

std::wstring winPath(const std::string& p) {
    // Paths of 248 characters and more need the \\?\ form (folder limit of CreateDirectoryW).
    if (p.size() < 240 || startsWith(p, "\\\\?\\") || !path::isAbs(p)) return toWide(p);
    std::string c = path::clean(p);
    if (startsWith(c, "\\\\.\\") || startsWith(c, "\\??\\")) return toWide(c);
    if (startsWith(c, "\\\\")) return toWide("\\\\?\\UNC\\" + c.substr(2));
    return toWide("\\\\?\\" + c);
}

Result<FileInfo> statPath(const std::string& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(winPath(p).c_str(), GetFileExInfoStandard, &data))
        return {{}, lastErr("stat", p)};
    FileInfo info;
    info.attributes = data.dwFileAttributes;
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = info.isDir ? 0 : static_cast<int64_t>((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return {info, {}};
}

bool fileExists(const std::string& p) {
    DWORD a = GetFileAttributesW(winPath(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool pathExists(const std::string& p) { return GetFileAttributesW(winPath(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

File::File(File&& o) noexcept : handle(o.handle), path(std::move(o.path)) { o.handle = nullptr; }
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        (void)close();
        handle = o.handle;
        path = std::move(o.path);
        o.handle = nullptr;
    }
    return *this;
}
File::~File() { (void)close(); }

Result<size_t> File::read(void* buffer, size_t size) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, buffer, want, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {0, {}};
        return {0, winError("read " + path, code)};
    }
    return {got, {}};
}

Error File::readExactly(void* buffer, size_t size) {
    auto p = static_cast<char*>(buffer);
    while (size > 0) {
        auto [got, err] = read(p, size);
        if (err) return err;
        if (got == 0) return newError(path + " ended early");
        p += got;
        size -= got;
    }
    return {};
}

Error File::writeAll(const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(handle, p, chunk, &wrote, nullptr)) return lastErr("write", path);
        if (wrote == 0) return newError("write " + path + ": short write");
        p += wrote;
        size -= wrote;
    }
    return {};
}

Error File::seek(int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!SetFilePointerEx(handle, to, nullptr, FILE_BEGIN)) return lastErr("seek", path);
    return {};
}

Error File::setSize(int64_t length) {
    if (Error e = seek(length)) return e;
    if (!SetEndOfFile(handle)) return lastErr("truncate", path);
    return {};
}

Result<int64_t> File::size() const {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(handle, &li)) return {0, lastErr("stat", path)};
    return {li.QuadPart, {}};
}

Result<FileStamp> File::stamp() const {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(handle, &fi)) return {{}, lastErr("stat", path)};
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {{}, winError("stat " + path, ERROR_DIRECTORY)};
    FileStamp s;
    s.size = static_cast<int64_t>((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
    s.writeTime =
        static_cast<int64_t>((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime);
    s.volume = fi.dwVolumeSerialNumber;
    s.index = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    return {s, {}};
}

Error File::flush() {
    if (!FlushFileBuffers(handle)) return lastErr("flush", path);
    return {};
}

Result<uint64_t> File::lastWriteTime() const {
    FILETIME ft{};
    if (!GetFileTime(handle, nullptr, nullptr, &ft)) return {0, lastErr("stat", path)};
    return {(uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, {}};
}

Error File::setLastWriteTime(uint64_t t) {
    FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    if (!SetFileTime(handle, nullptr, nullptr, &ft)) return lastErr("set the time of", path);
    return {};
}

Error File::close() {
    if (!handle) return {};
    HANDLE h = handle;
    handle = nullptr;
    if (!CloseHandle(h)) return lastErr("close", path);
    return {};
}

namespace {

// The handle's path as Windows resolved it (links on the way followed), without
// the \\?\ prefix and any trailing backslash; empty when the volume cannot say.
std::wstring finalPathOf(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            while (!buf.empty() && buf.back() == L'\\') buf.pop_back();
            return buf;
        }
        buf.resize(n + 1);
    }
    return {};
}

bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

bool finalPathLeavesFolder(const std::wstring& file, const std::wstring& folder) {
    // What cannot be resolved cannot be shown to stay: it counts as shared.
    const size_t cut = file.find_last_of(L'\\');
    if (cut == std::wstring::npos || folder.empty()) return true;
    return !sameNameIgnoringCase(std::wstring_view(file).substr(0, cut), folder);
}

namespace {

// True when `h`, opened as `p` with FILE_FLAG_OPEN_REPARSE_POINT, is not a file of
// that name's own: a symbolic link or junction (Windows), or a file in another
// folder than the name (Wine opens a Unix symbolic link as what it points to).
bool linkAtName(HANDLE h, const std::string& p) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    HandleOwner folder(CreateFileW(winPath(path::dir(p)).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return finalPathLeavesFolder(finalPathOf(h), folder ? finalPathOf(folder.h) : std::wstring());
}

// True when writing through `h` would also change a file outside the name: a link,
// or a file with further hard links.
bool writesThroughLink(HANDLE h, const std::string& p) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) return true;
    return linkAtName(h, p);
}

// Opens `p` for writing by the one rule for links: every handle is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and looked at before a byte is written; a link at
// the name is taken away (removeFileName: never through the handle, which under
// Wine would delete what the link points to) and a new file made with CREATE_NEW,
// which no link, dangling or not, can redirect. `likelyNew`: the name was just
// seen missing, so creating comes first.
Result<HANDLE> openForWrite(const std::string& p, DWORD access, DWORD share, DWORD flags, bool likelyNew = false) {
    const std::wstring w = winPath(p);
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (likelyNew) {
        HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) return {h, {}};
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return {nullptr, winError("open " + p, code)};
    }
    bool existsButWillNotOpen = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return {nullptr, lastErr("open", p)};
            h = CreateFileW(w.c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
            if (h != INVALID_HANDLE_VALUE) return {h, {}};
            DWORD code = GetLastError();
            if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return {nullptr, winError("open " + p, code)};
            // Made by someone else meanwhile, or a dangling link (it exists but does not
            // open): the first time, look again; the second, take the name away.
            if (existsButWillNotOpen) {
                if (Error e = removeFileName(p)) return {nullptr, e};
            }
            existsButWillNotOpen = true;
            continue;
        }
        if (!writesThroughLink(h, p)) return {h, {}};
        CloseHandle(h);
        if (Error e = removeFileName(p)) return {nullptr, e};
    }
    return {nullptr, newError("refusing to write through a link: " + p)};
}

}  // namespace

Result<File> openFile(const std::string& p, OpenMode mode, bool sequential) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    File f;
    f.path = p;
    if (mode == OpenMode::Read) {
        HANDLE h = CreateFileW(winPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {{}, lastErr("open", p)};
        f.handle = h;
        return {std::move(f), {}};
    }
    // Reading attributes is what the link check needs; it never conflicts with sharing.
    const bool truncate = mode == OpenMode::WriteTruncate || mode == OpenMode::WriteNew;
    const DWORD access = FILE_READ_ATTRIBUTES | (truncate ? GENERIC_WRITE : FILE_APPEND_DATA | SYNCHRONIZE);
    auto [h, err] = openForWrite(p, access, FILE_SHARE_READ, flags, mode == OpenMode::WriteNew);
    if (err) return {{}, err};
    f.handle = h;
    if (truncate) {
        // Truncate after opening, like O_TRUNC: a file held without write sharing fails above.
        if (!SetEndOfFile(h)) return {{}, lastErr("truncate", p)};
    }
    return {std::move(f), {}};
}

const Error errSharedFile = newError("writing to it would change a file outside its name (a link or a hard link)");

Result<File> openToPatch(const std::string& p) {
    HANDLE h = CreateFileW(winPath(p).c_str(), GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, lastErr("open", p)};
    File f;
    f.handle = h;
    f.path = p;
    if (writesThroughLink(h, p)) return {{}, prefixError(p + ": ", errSharedFile)};
    return {std::move(f), {}};
}

Result<std::string> readFile(const std::string& p) {
    auto [f, err] = openFile(p, OpenMode::Read);
    if (err) return {{}, err};
    std::string out;
    auto [size, serr] = f.size();
    if (!serr && size > 0) out.reserve(static_cast<size_t>(size));
    char buf[65536];
    for (;;) {
        auto [n, rerr] = f.read(buf, sizeof buf);
        if (rerr) return {{}, rerr};
        if (n == 0) break;
        out.append(buf, n);
    }
    return {std::move(out), {}};
}

Error writeFile(const std::string& p, std::string_view data) {
    auto [f, err] = openFile(p, OpenMode::WriteTruncate);
    if (err) return err;
    Error werr = f.writeAll(data.data(), data.size());
    Error cerr = f.close();
    return werr ? werr : cerr;
}

Error truncateFile(const std::string& p, int64_t length) {
    auto [h, err] = openForWrite(p, FILE_READ_ATTRIBUTES | GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    if (err) return err;
    File f;
    f.handle = h;
    f.path = p;
    // Never lengthened: that would add bytes nobody wrote (a link replaced on opening is empty).
    if (auto [size, serr] = f.size(); serr || size < length)
        return serr ? serr : newError("truncate " + p + ": the file is shorter than " + std::to_string(length) + " bytes");
    if (Error e = f.setSize(length)) return e;
    return f.close();
}

namespace {

// The handle a stamp is read from. Attribute access only: works on files others
// hold open, and reads nothing.
HANDLE openForStamp(const std::wstring& w) {
    return CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<FileStamp> fileStamp(const std::string& p) {
    HANDLE h = openForStamp(winPath(p));
    if (h == INVALID_HANDLE_VALUE) return {{}, lastErr("open", p)};
    File f;
    f.handle = h;
    f.path = p;
    return f.stamp();
}

namespace {

// Names compared as Windows compares file names: without letter case.
std::wstring foldName(std::wstring_view name) {
    std::wstring out(name);
    if (!out.empty()) CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

const FileStamp* findListed(const FolderStamps& folder, std::wstring_view name) {
    // Trailing dots, devices, 8.3 aliases: a name Windows may open as another file.
    if (!windowsNamePitfall(toUtf8(name)).empty()) return nullptr;
    auto it = folder.byName.find(foldName(name));
    if (it == folder.byName.end() || !it->second.stamp) return nullptr;
    const std::wstring& listed = it->second.name;
    if (CompareStringOrdinal(listed.data(), static_cast<int>(listed.size()), name.data(), static_cast<int>(name.size()),
                             TRUE) != CSTR_EQUAL)
        return nullptr;
    return &*it->second.stamp;
}

Result<FolderStamps> listFolderStampsW(const std::wstring& dir, const std::string& shown) {
    HandleOwner h(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return {{}, lastErr("open", shown)};
    BY_HANDLE_FILE_INFORMATION self{};
    if (!GetFileInformationByHandle(h.h, &self)) return {{}, lastErr("stat", shown)};
    if (!(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return {{}, winError("list " + shown, ERROR_DIRECTORY)};
    FolderStamps out;
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // the entries need 8-byte alignment
    for (;;) {
        if (!GetFileInformationByHandleEx(h.h, FileIdBothDirectoryInfo, buffer.data(),
                                          static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) break;
            return {{}, lastErr("list", shown)};
        }
        auto* base = reinterpret_cast<const char*>(buffer.data());
        for (size_t at = 0;;) {
            auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                std::optional<FileStamp> stamp;
                // A link or junction is left to fileStamp, which opens what it reaches.
                // No file ID: Wine lists a Unix link to another file system so.
                if (!(e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                    e->FileId.QuadPart != 0)
                    stamp = FileStamp{e->EndOfFile.QuadPart, e->LastWriteTime.QuadPart, self.dwVolumeSerialNumber,
                                      static_cast<uint64_t>(e->FileId.QuadPart)};
                // Two names alike but for case (a case-sensitive folder): which one an
                // open reaches is for the open to say.
                auto [it, added] = out.byName.try_emplace(foldName(name), FolderStamps::Listed{name, stamp});
                if (!added) it->second.stamp.reset();
            }
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
    return {std::move(out), {}};
}

}  // namespace

const FileStamp* FolderStamps::find(const std::string& name) const { return findListed(*this, toWide(name)); }

Result<FolderStamps> listFolderStamps(const std::string& dir) { return listFolderStampsW(winPath(dir), dir); }

namespace {

// The folder of the wide path `w` as an open of the file would reach it (the
// same \\?\ form or not), or none when it cannot be opened alone.
std::optional<std::wstring> folderAsOpened(const std::wstring& w) {
    const size_t cut = w.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? L"" : w.substr(0, cut);
    std::wstring_view last(folder);
    last.remove_prefix(std::min(last.size(), last.find_last_of(L"\\/") + 1));
    // Alone, the folder would lose a trailing dot or space that it keeps inside the path.
    if (last.empty() || last.back() == L'.' || last.back() == L' ') return std::nullopt;
    if (folder.back() == L':') folder += L'\\';  // "C:" alone is the drive's current folder
    return folder;
}

}  // namespace

Result<FileStamp> StampTaker::take(const std::string& p) {
    const std::wstring w = winPath(p);
    const std::optional<std::wstring> folder = folderAsOpened(w);
    if (!folder) return fileStamp(p);
    std::optional<uint32_t> volume;
    {
        std::lock_guard lock(m);
        if (auto it = volumes.find(*folder); it != volumes.end()) volume = it->second;
    }
    if (!volume) {
        HandleOwner dir(CreateFileW(folder->c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION self{};
        if (!dir || !GetFileInformationByHandle(dir.h, &self)) return fileStamp(p);
        volume = self.dwVolumeSerialNumber;
        std::lock_guard lock(m);
        volumes.emplace(*folder, *volume);
    }
    HandleOwner h(openForStamp(w));
    if (!h) return {{}, lastErr("open", p)};
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    if (!GetFileInformationByHandleEx(h.h, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic))
        return {{}, lastErr("stat", p)};
    if (NTSTATUS st = NtQueryInformationFile(h.h, &io, &internal, sizeof internal, FileInternalInformation); st < 0)
        return {{}, winError("stat " + p, RtlNtStatusToDosError(st))};
    if (standard.Directory) return {{}, winError("stat " + p, ERROR_DIRECTORY)};
    return {FileStamp{standard.EndOfFile.QuadPart, basic.LastWriteTime.QuadPart, *volume,
                      static_cast<uint64_t>(internal.IndexNumber.QuadPart)},
            {}};
}

// Under Wine each file opened is a round trip to the Wine server, a few ms on a
// busy machine; a folder's listing is a few round trips for all of its files.
// NTFS updates a file's directory entry lazily while a handle has it open for
// writing (and only for the name it was opened by, for a file with hard links), so
// the listing may show a file being written as it was. The quick check that uses
// these stamps already leaves a file changed with its size and time kept to a
// full verification; a file caught in the middle of a write is no different.
std::vector<Result<FileStamp>> fileStamps(const std::vector<std::string>& paths) {
    std::vector<Result<FileStamp>> out(paths.size());
    // Each folder as the file's own open would reach it, with the files of it
    // that were asked for: index and name.
    std::unordered_map<std::wstring, std::vector<std::pair<size_t, std::wstring>>> folders;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::wstring w = winPath(paths[i]);
        std::optional<std::wstring> folder = folderAsOpened(w);
        if (!folder) {
            out[i] = fileStamp(paths[i]);
            continue;
        }
        folders[std::move(*folder)].emplace_back(i, w.substr(w.find_last_of(L"\\/") + 1));
    }
    for (const auto& [folder, files] : folders) {
        std::optional<FolderStamps> listed;
        // A single file is opened as quickly as its folder.
        if (files.size() > 1) {
            auto [stamps, err] = listFolderStampsW(folder, path::dir(paths[files[0].first]));
            if (!err) listed = std::move(stamps);
        }
        for (const auto& [i, name] : files) {
            const FileStamp* s = listed ? findListed(*listed, name) : nullptr;
            out[i] = s ? Result<FileStamp>{*s, {}} : fileStamp(paths[i]);
        }
    }
    return out;
}

int64_t fileTimeNow() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

Error writeFileDurable(const std::string& p, std::string_view data) {
    const std::string temp = p + ".tmp";
    {
        auto [f, err] = openFile(temp, OpenMode::WriteTruncate, false);
        if (err) return err;
        Error werr = f.writeAll(data.data(), data.size());
        if (!werr) werr = f.flush();
        Error cerr = f.close();
        if (werr || cerr) {
            (void)removePath(temp);
            return werr ? werr : cerr;
        }
    }
    if (!MoveFileExW(winPath(temp).c_str(), winPath(p).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = lastErr(("rename " + temp + " ->").c_str(), p);
        (void)removePath(temp);
        return e;
    }
    return {};
}

Error appendFile(const std::string& p, std::string_view data) {
    auto [f, err] = openFile(p, OpenMode::WriteAppend);
    if (err) return err;
    Error werr = f.writeAll(data.data(), data.size());
    Error cerr = f.close();
    return werr ? werr : cerr;
}

Error makeDirs(const std::string& p) {
    auto [info, err] = statPath(p);
    if (!err) {
        if (info.isDir) return {};
        return winError("mkdir " + p, ERROR_ALREADY_EXISTS);
    }
    std::string parent = path::dir(p);
    if (parent != p && parent != "." && !parent.empty()) {
        if (Error perr = makeDirs(parent)) return perr;
    }
    if (!CreateDirectoryW(winPath(p).c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS) {
            auto [again, aerr] = statPath(p);
            if (!aerr && again.isDir) return {};
        }
        return winError("mkdir " + p, code);
    }
    return {};
}

namespace {

// Takes the file name `p` away without reaching what it may link to. Under Wine,
// DeleteFileW on a Unix symbolic link deletes the file the link points to, so over
// a link an empty file of our own is first renamed (a rename replaces the link and
// never follows it) and then deleted.
Error removeFileName(const std::string& p) {
    const std::wstring name = winPath(p);
    HandleOwner look(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // An ordinary file (or one more name of a hard-linked one) is deleted as always,
    // which also works while a virus scanner holds it with delete sharing.
    if (!look || !linkAtName(look.h, p)) {
        const bool opened = static_cast<bool>(look);
        look.reset();
        if (DeleteFileW(name.c_str())) return {};
        // Wine opens a Unix link as what it points to, so a dangling one is "not
        // found" to every call by name; the rename below still replaces it. (Our
        // callers come here only once something was seen at the name.)
        if (opened || !isNotFoundCode(GetLastError())) return lastErr("remove", p);
    }
    look.reset();
    static std::atomic<unsigned> counter{0};
    const std::string temp = p + format(".vdl-remove-%lu-%u", GetCurrentProcessId(), counter.fetch_add(1));
    const std::wstring w = winPath(p), t = winPath(temp);
    HANDLE h = CreateFileW(t.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErr("remove", p);
    CloseHandle(h);
    if (!MoveFileExW(t.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Error e = lastErr("remove", p);
        DeleteFileW(t.c_str());
        return e;
    }
    if (!DeleteFileW(w.c_str())) return lastErr("remove", p);
    return {};
}

}  // namespace

Error removePath(const std::string& p) {
    const std::wstring w = winPath(p);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return lastErr("remove", p);
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder link or junction is removed itself; Wine refuses a Unix one.
        if (!RemoveDirectoryW(w.c_str())) return lastErr("remove", p);
        return {};
    }
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    Error e = removeFileName(p);
    if (e && (a & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(w.c_str(), a);
    return e;
}

Error removeAll(const std::string& p) {
    std::wstring w = winPath(p);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (isNotFoundCode(code)) return {};
        return winError("remove " + p, code);
    }
    // A link or junction is removed itself; what it points to is never touched.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        auto [entries, err] = readDir(p);
        if (err) return err;
        Error first;
        for (const auto& e : entries) {
            Error e2 = removeAll(path::join({p, e.name}));
            if (e2 && !first) first = e2;
        }
        if (first) return first;
    }
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    Error err = removePath(p);
    if (err && isNotExist(err)) return {};
    return err;
}

Error renameReplace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(winPath(from).c_str(), winPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return lastErr(("rename " + from + " ->").c_str(), to);
    return {};
}

Error moveReplace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(winPath(from).c_str(), winPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return lastErr(("move " + from + " ->").c_str(), to);
    return {};
}

Error renameDurably(const std::string& from, const std::string& to) {
    if (!MoveFileExW(winPath(from).c_str(), winPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastErr(("rename " + from + " ->").c_str(), to);
    return {};
}

Result<std::string> fileIdentity(const std::string& p) {
    HandleOwner h(CreateFileW(winPath(p).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return {{}, lastErr("open", p)};
    auto hex = [](const void* data, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<const unsigned char*>(data)[i];
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    // 128-bit IDs where the file system has them (ReFS), 64-bit ones otherwise.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(h.h, FileIdInfo, &id, sizeof id)) {
        static const FILE_ID_128 none{};
        if (memcmp(&id.FileId, &none, sizeof none) != 0)
            return {hex(&id.VolumeSerialNumber, sizeof id.VolumeSerialNumber) + "-" + hex(&id.FileId, sizeof id.FileId),
                    {}};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h.h, &info) && (info.nFileIndexHigh || info.nFileIndexLow))
        return {hex(&info.dwVolumeSerialNumber, 4) + "-" + hex(&info.nFileIndexHigh, 4) + hex(&info.nFileIndexLow, 4),
                {}};
    // A volume without file IDs (some network shares): the resolved name will do.
    std::wstring name = finalPathOf(h.h);
    if (name.empty()) return {{}, newError("no identity for " + p)};
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return {"name-" + toUtf8(name), {}};
}

Result<std::vector<DirEntry>> readDir(const std::string& p) {
    std::wstring pattern = winPath(path::join({p, "*"}));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            // An existing folder with no entries at all (not even . and ..).
            auto [info, err] = statPath(p);
            if (!err && info.isDir) return {{}, {}};
        }
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY) {
            auto [info, err] = statPath(p);
            if (err) return {{}, err};
            if (!info.isDir) return {{}, winError("open " + p, ERROR_DIRECTORY)};
        }
        return {{}, winError("open " + p, code)};
    }
    std::vector<DirEntry> out;
    do {
        std::wstring_view name(fd.cFileName);
        if (name == L"." || name == L"..") continue;
        out.push_back({toUtf8(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return {std::move(out), {}};
}

Result<std::string> absPath(const std::string& p) {
    if (path::isAbs(p)) return {path::clean(p), {}};
    std::wstring w = toWide(p);
    if (w.empty()) w = L".";
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {{}, lastErr("abs", p)};
    std::wstring buf(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (n == 0) return {{}, lastErr("abs", p)};
    buf.resize(n);
    return {path::clean(toUtf8(buf)), {}};
}

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {{}, winError("executable path", GetLastError())};
        if (n < buf.size()) {
            buf.resize(n);
            std::string s = toUtf8(buf);
            if (startsWith(s, "\\\\?\\")) s = s.substr(4);
            return {s, {}};
        }
        buf.resize(buf.size() * 2);
    }
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string s = n ? toUtf8(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
    while (s.size() > 3 && path::isSlash(s.back())) s.pop_back();
    return s;
}

bool lookupEnv(const std::string& name, std::string& value) {
    std::wstring wname = toWide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(n);
    value = toUtf8(buf);
    return true;
}

std::string getEnv(const std::string& name) {
    std::string v;
    lookupEnv(name, v);
    return v;
}

std::string expandEnvRefs(const std::string& s) { return path::expandEnv(s, getEnv); }

uint32_t processId() { return GetCurrentProcessId(); }

bool readsInParallelWell(const std::string& p) {
    // Wine cannot say, and asking makes it complain about the volume on standard
    // error; Linux reads ahead for each file on its own.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); ntdll && GetProcAddress(ntdll, "wine_get_version"))
        return true;
    std::wstring wide = winPath(p);
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH)) return true;
    // "C:\" or "\\?\Volume{...}\": the device is the same name without the last backslash.
    std::wstring device = volume;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    if (device.size() == 2 && device[1] == L':') device = L"\\\\.\\" + device;
    HandleOwner disk(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    if (!disk) return true;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;
    query.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR answer{};
    DWORD got = 0;
    BOOL ok = DeviceIoControl(disk.h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &answer, sizeof answer, &got,
                              nullptr);
    return !(ok && got >= sizeof answer && answer.IncursSeekPenalty);
}

}  // namespace vdl
