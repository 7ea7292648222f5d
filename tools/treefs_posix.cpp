// The manifest tool's file system on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/sha256.h"
#include "platform/text.h"
#include "tools/builder.h"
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

Error listInto(const fs::path& dir, const std::string& prefix, const fs::path& exclude,
               std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return fsError("read folder", dir.string(), ec);
    for (; it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string rel = prefix + name;
        if (!validUtf8(name)) return newError(quote(rel) + ": file name is not valid UTF-8");
        if (prefix.empty() && equalFold(name, kWebAliasFolder)) continue;
        fs::file_status link = it->symlink_status(ec);
        if (ec) return fsError("stat", rel, ec);
        fs::file_status target = fs::is_symlink(link) ? it->status(ec) : link;
        if (ec) return fsError("follow link", rel, ec);
        if (fs::is_directory(target)) {
            if (fs::is_symlink(link))
                return newError(rel + ": links to folders are not followed; publish the folder itself");
            if (Error e = listInto(it->path(), rel + "/", exclude, out)) return e;
        } else if (fs::is_regular_file(target)) {
            if (!exclude.empty() && it->path().lexically_normal() == exclude) continue;
            out.push_back(rel);
        } else {
            return newError(rel + ": not a regular file");
        }
    }
    if (ec) return fsError("read folder", dir.string(), ec);
    return {};
}

Error copyContent(const std::string& from, const std::string& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return errnoError("open", from, errno);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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

Result<std::vector<std::string>> listFiles(const std::string& root, const std::string& exclude) {
    std::vector<std::string> out;
    fs::path ex = exclude.empty() ? fs::path() : fs::path(exclude).lexically_normal();
    if (Error e = listInto(root, "", ex, out)) return {{}, e};
    return {std::move(out), {}};
}

Result<Digest> digestFile(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return {{}, errnoError("open", path, errno)};
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    Sha256 s;
    sha256Init(s);
    Digest d;
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errnoError("read", path, errno)};
        if (n == 0) break;
        sha256Update(s, buf.get(), static_cast<size_t>(n));
        d.size += n;
    }
    uint8_t digest[32];
    sha256Final(s, digest);
    d.sha256 = hexDigest(digest);
    return {std::move(d), {}};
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

Error writeWholeFile(const std::string& path, std::string_view data) {
    std::string temp = path + ".tmp-" + std::to_string(::getpid());
    Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (f.fd < 0) return errnoError("create", temp, errno);
    Error e = writeAllTo(f.fd, data, temp);
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && !e) e = errnoError("write", temp, errno);
    if (!e && ::rename(temp.c_str(), path.c_str()) != 0) e = errnoError("replace", path, errno);
    if (e) ::unlink(temp.c_str());
    return e;
}

Error writeStdout(std::string_view data) { return writeAllTo(STDOUT_FILENO, data, "standard output"); }

void writeStderr(std::string_view text) { (void)writeAllTo(STDERR_FILENO, text, "standard error"); }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tool
}  // namespace vdl
