#include "platform/fs.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win.h"

namespace vdl {
namespace {

Error lastErr(const char* op, const std::string& p) {
    DWORD code = GetLastError();
    return winError(std::string(op) + " " + p, code);
}

bool isNotFoundCode(DWORD c) { return c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND; }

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

Error File::close() {
    if (!handle) return {};
    HANDLE h = handle;
    handle = nullptr;
    if (!CloseHandle(h)) return lastErr("close", path);
    return {};
}

Result<File> openFile(const std::string& p, OpenMode mode, bool sequential) {
    DWORD access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    if (mode == OpenMode::WriteTruncate) {
        access = GENERIC_WRITE;
        share = FILE_SHARE_READ;
        disposition = OPEN_ALWAYS;
    } else if (mode == OpenMode::WriteAppend) {
        access = FILE_APPEND_DATA;
        share = FILE_SHARE_READ;
        disposition = OPEN_ALWAYS;
    }
    HANDLE h = CreateFileW(winPath(p).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, lastErr("open", p)};
    File f;
    f.handle = h;
    f.path = p;
    if (mode == OpenMode::WriteTruncate) {
        // Truncate after opening, like O_TRUNC: a file held without write sharing fails above.
        if (!SetEndOfFile(h)) return {{}, lastErr("truncate", p)};
    }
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

Result<FileStamp> fileStamp(const std::string& p) {
    // Attribute access only: works on files others hold open, and reads nothing.
    HANDLE h = CreateFileW(winPath(p).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, lastErr("open", p)};
    File f;
    f.handle = h;
    f.path = p;
    return f.stamp();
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

Error removePath(const std::string& p) {
    std::wstring w = winPath(p);
    if (DeleteFileW(w.c_str())) return {};
    DWORD fileErr = GetLastError();
    if (RemoveDirectoryW(w.c_str())) return {};
    DWORD dirErr = GetLastError();
    if (fileErr == ERROR_ACCESS_DENIED) {
        DWORD a = GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
            if (DeleteFileW(w.c_str())) return {};
            fileErr = GetLastError();
            SetFileAttributesW(w.c_str(), a);
        }
    }
    // Report the error that matches what the path is.
    DWORD a = GetFileAttributesW(w.c_str());
    bool isDir = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    return winError("remove " + p, isDir ? dirErr : fileErr);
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

std::string linkBelowRoot(const std::string& root, const std::string& rel, bool includeLast) {
    std::string current = root;
    std::string_view rest = rel;
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::string_view elem = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (elem.empty()) continue;
        current += '\\';
        current += elem;
        if (rest.empty() && !includeLast) break;
        auto [info, err] = statPath(current);
        if (err) break;  // nothing further exists
        if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return current;
    }
    return "";
}

Error refuseLinkWrite(const std::string& link) {
    return newError("refusing to write through a link inside the client folder: " + link);
}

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
