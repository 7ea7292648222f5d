// The manifest tool's file system on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "crypto/sha256.h"
#include "base/text.h"
#include "tools/rules.h"
#include "tools/treefs.h"

namespace fs = std::filesystem;

namespace vdl {

// The error layer names system errors through this; POSIX has its own texts.
std::string systemMessage(uint32_t code) { return std::strerror(static_cast<int>(code)); }

namespace tool {
namespace {

constexpr size_t kReadChunk = 1 << 20;

Error errnoError(const std::string& what, const std::string& path, int code) {
    return newError(what + " " + path + ": " + std::strerror(code));
}

Error fsError(const std::string& what, const std::string& path, const std::error_code& ec) {
    return newError(what + " " + path + ": " + ec.message());
}

bool validUtf8(const std::string& s) { return toUtf8(toWide(s)) == s; }

// A file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void listInto(const fs::path& dir, const std::string& prefix,
              const std::function<bool(const std::string&, bool)>& skip, Listing& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        out.problems.push_back({prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1),
                                "could not read the folder: " + ec.message()});
        return;
    }
    for (; it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string rel = prefix + name;
        if (prefix.empty() && (equalFold(name, kWebAliasFolder) || equalFold(name, kChunkFolder))) continue;
        fs::file_status link = it->symlink_status(ec);
        if (ec) {
            out.problems.push_back({rel, "could not read it: " + ec.message()});
            ec.clear();
            continue;
        }
        fs::file_status target = fs::is_symlink(link) ? it->status(ec) : link;
        if (ec) {
            out.problems.push_back({rel, "a link that leads nowhere: " + ec.message()});
            ec.clear();
            continue;
        }
        const bool folder = fs::is_directory(target);
        if (skip && skip(rel, folder)) continue;
        if (!validUtf8(name)) {
            out.problems.push_back({quote(rel), "file name is not valid UTF-8"});
        } else if (folder) {
            if (fs::is_symlink(link)) {
                out.problems.push_back({rel, "links to folders are not followed; publish the folder itself"});
                continue;
            }
            if (auto [id, ierr] = pathIdentity(it->path().string()); !ierr) out.folderIds.insert(id);
            listInto(it->path(), rel + "/", skip, out);
        } else if (fs::is_regular_file(target)) {
            uintmax_t size = it->file_size(ec);
            if (ec) {
                out.problems.push_back({rel, "could not read it: " + ec.message()});
                ec.clear();
                continue;
            }
            out.files.push_back({rel, static_cast<int64_t>(size)});
        } else {
            out.problems.push_back({rel, "not a regular file"});
        }
    }
    if (ec) out.problems.push_back({prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1),
                                    "could not read the folder: " + ec.message()});
}

DiskStamp stampOf(const struct stat& st) {
    DiskStamp s;
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.volume = static_cast<uint64_t>(st.st_dev);
    s.index = static_cast<uint64_t>(st.st_ino);
    return s;
}

Error copyContent(const std::string& from, const std::string& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return errnoError("open", from, errno);
    // A fresh name only: whatever stands there (a link planted by another user) is refused.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) return errnoError("create", to, errno);
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("read", from, errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errnoError("write", to, errno);
            done += w;
        }
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return errnoError("write", to, errno);
    return {};
}

Error writeAllTo(int fd, std::string_view data, const std::string& name) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errnoError("write", name, errno);
        data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

}  // namespace

Result<std::string> absolutePath(const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return {{}, fsError("resolve", p, ec)};
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return {s, {}};
}

bool isDirectory(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string joinRel(const std::string& root, std::string_view rel) {
    if (!root.empty() && root.back() == '/') return root + std::string(rel);
    return root + "/" + std::string(rel);
}

std::string parentFolder(const std::string& p) { return fs::path(p).parent_path().string(); }

bool pathBelow(const std::string& root, const std::string& p, std::string& rel) {
    std::string prefix = root.back() == '/' ? root : root + "/";
    if (!startsWith(p, prefix) || p.size() == prefix.size()) return false;
    rel = p.substr(prefix.size());
    return true;
}

Result<std::string> pathIdentity(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {{}, errnoError("stat", p, errno)};
    return {format("%llx-%llx", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)),
            {}};
}

int64_t stampTimeNow() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t stampTicksPerSecond() { return 1000000000; }

Result<Listing> listFiles(const std::string& root, const std::function<bool(const std::string&, bool)>& skip) {
    Listing out;
    auto [id, err] = pathIdentity(root);
    if (err) return {{}, err};
    out.folderIds.insert(id);
    listInto(root, "", skip, out);
    return {std::move(out), {}};
}

Result<Digest> digestFile(const std::string& path, const std::function<bool(const DiskStamp&, Digest&)>& cached,
                          const std::function<void(int64_t)>& progress) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return {{}, errnoError("open", path, errno)};
    struct stat before {};
    if (::fstat(f.fd, &before) != 0) return {{}, errnoError("stat", path, errno)};
    Digest d;
    d.stamp = stampOf(before);
    if (cached && cached(d.stamp, d)) {
        d.cached = true;
        d.unchanged = true;
        if (progress) progress(d.size);
        return {std::move(d), {}};
    }
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    Sha256 s;
    sha256Init(s);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errnoError("read", path, errno)};
        if (n == 0) break;
        sha256Update(s, buf.get(), static_cast<size_t>(n));
        d.size += n;
        if (progress) progress(n);
    }
    uint8_t digest[32];
    sha256Final(s, digest);
    d.sha256 = hexDigest(digest);
    struct stat after {};
    d.unchanged = ::fstat(f.fd, &after) == 0 && stampOf(after) == d.stamp && d.size == d.stamp.size;
    return {std::move(d), {}};
}

Error readChunks(const std::string& path, size_t chunk, const std::function<void(const uint8_t*, size_t)>& take) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return errnoError("open", path, errno);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    for (;;) {
        size_t have = 0;
        while (have < chunk) {
            ssize_t n = ::read(f.fd, buf.get() + have, chunk - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoError("read", path, errno);
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        if (have > 0) take(buf.get(), have);
        if (have < chunk) return {};
    }
}

Result<bool> placeAlias(const std::string& source, const std::string& alias) {
    std::error_code ec;
    fs::create_directories(fs::path(alias).parent_path(), ec);
    if (ec) return {{}, fsError("create folder for", alias, ec)};
    // Already a link to the very file: renaming a link over itself would do nothing.
    struct stat a {}, b {};
    if (::stat(source.c_str(), &a) == 0 && ::lstat(alias.c_str(), &b) == 0 && S_ISREG(b.st_mode) &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return {true, {}};
    std::string temp = alias + ".vdltmp";
    ::unlink(temp.c_str());
    bool linked = ::link(source.c_str(), temp.c_str()) == 0;
    if (!linked) {
        if (Error e = copyContent(source, temp)) {
            ::unlink(temp.c_str());
            return {{}, e};
        }
    }
    if (::rename(temp.c_str(), alias.c_str()) != 0) {
        Error e = errnoError("replace", alias, errno);
        ::unlink(temp.c_str());
        return {{}, e};
    }
    return {linked, {}};
}

Error makeFolders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    if (ec) return fsError("create folder", path, ec);
    return {};
}

Error pruneFolder(const std::string& folder, const std::set<std::string>& keep) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
    std::vector<fs::path> dirs;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return fsError("read folder", folder, ec);
    for (; it != end; it.increment(ec)) {
        fs::file_status st = it->symlink_status(ec);
        if (ec) return fsError("stat", it->path().string(), ec);
        if (fs::is_directory(st)) {
            dirs.push_back(it->path());
            continue;
        }
        std::string rel = it->path().lexically_relative(folder).generic_string();
        if (keep.count(rel)) continue;
        if (!fs::remove(it->path(), ec) && ec) return fsError("remove", it->path().string(), ec);
    }
    if (ec) return fsError("read folder", folder, ec);
    // Deepest first, so a folder is empty once its children are gone.
    dirs.push_back(folder);
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& x, const fs::path& y) { return x.native().size() > y.native().size(); });
    for (const fs::path& d : dirs)
        if (fs::is_empty(d, ec) && !ec) fs::remove(d, ec);
    return {};
}

Result<std::string> readWholeFile(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return {{}, errnoError("open", path, errno)};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errnoError("read", path, errno)};
        if (n == 0) return {std::move(out), {}};
        out.append(buf, static_cast<size_t>(n));
    }
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
    return {};
}

PendingFile::PendingFile(PendingFile&& o) noexcept : path(std::move(o.path)), temp(std::move(o.temp)), committed(o.committed) {
    o.temp.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
    if (this != &o) {
        if (!committed && !temp.empty()) ::unlink(temp.c_str());
        path = std::move(o.path);
        temp = std::move(o.temp);
        committed = o.committed;
        o.temp.clear();
    }
    return *this;
}

PendingFile::~PendingFile() {
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
}

Result<PendingFile> reserveFile(const std::string& path) {
    if (isDirectory(path)) return {{}, newError(path + " is a folder")};
    PendingFile f;
    f.path = path;
    // A name nobody can foresee, created here and nowhere else (mkstemp opens
    // with O_EXCL): a link planted in a folder others can write is never followed.
    std::string temp = path + ".tmp-XXXXXX";
    Fd fd(::mkstemp(temp.data()));
    if (fd.fd < 0) return {{}, errnoError("create", path + ".tmp-*", errno)};
    f.temp = std::move(temp);
    // mkstemp's 0600 would hide the manifest from the web server.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.fd, 0644 & ~mask) != 0) return {{}, errnoError("set the mode of", f.temp, errno)};
    return {std::move(f), {}};
}

Error fillPending(PendingFile& f, std::string_view data) {
    Fd fd(::open(f.temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return errnoError("open", f.temp, errno);
    if (Error e = writeAllTo(fd.fd, data, f.temp)) return e;
    if (::fsync(fd.fd) != 0) return errnoError("flush", f.temp, errno);
    int raw = fd.fd;
    fd.fd = -1;
    if (::close(raw) != 0) return errnoError("write", f.temp, errno);
    return {};
}

Error commitPending(PendingFile& f) {
    if (::rename(f.temp.c_str(), f.path.c_str()) != 0) return errnoError("replace", f.path, errno);
    f.committed = true;
    return {};
}

Error writeStdout(std::string_view data) { return writeAllTo(STDOUT_FILENO, data, "standard output"); }

void writeStderr(std::string_view text) { (void)writeAllTo(STDERR_FILENO, text, "standard error"); }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tool
}  // namespace vdl
