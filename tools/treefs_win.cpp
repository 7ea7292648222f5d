// The manifest tool's file system on Windows: the launcher's wide-path file layer.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "tools/builder.h"
#include "tools/treefs.h"

namespace vdl::tool {
namespace {

constexpr size_t kReadChunk = 1 << 20;

Error listInto(const std::string& dir, const std::string& prefix, const std::string& exclude,
               std::vector<std::string>& out) {
    auto [entries, err] = readDir(dir);
    if (err) return err;
    for (const DirEntry& e : entries) {
        std::string rel = prefix + e.name;
        if (prefix.empty() && equalFold(e.name, kWebAliasFolder)) continue;
        std::string full = path::join({dir, e.name});
        auto [info, serr] = statPath(full);
        if (serr) return serr;
        if (info.isDir) {
            // Junctions and folder links may lead anywhere, even back up the tree.
            if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                return newError(rel + ": links to folders are not followed; publish the folder itself");
            if (Error le = listInto(full, rel + "/", exclude, out)) return le;
        } else {
            if (!exclude.empty() && equalFold(full, exclude)) continue;
            out.push_back(rel);
        }
    }
    return {};
}

// The volume and file index: equal for two names of one file.
bool sameFile(const std::string& a, const std::string& b) {
    auto [fa, ea] = openFile(a, OpenMode::Read);
    auto [fb, eb] = openFile(b, OpenMode::Read);
    if (ea || eb) return false;
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!GetFileInformationByHandle(static_cast<HANDLE>(fa.handle), &ia) ||
        !GetFileInformationByHandle(static_cast<HANDLE>(fb.handle), &ib))
        return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

Error copyContent(const std::string& from, const std::string& to) {
    auto [in, ierr] = openFile(from, OpenMode::Read);
    if (ierr) return ierr;
    auto [out, oerr] = openFile(to, OpenMode::WriteTruncate);
    if (oerr) return oerr;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    for (;;) {
        auto [n, rerr] = in.read(buf.get(), kReadChunk);
        if (rerr) return rerr;
        if (n == 0) break;
        if (Error werr = out.writeAll(buf.get(), n)) return werr;
    }
    return out.close();
}

Error writeAllTo(HANDLE h, std::string_view data, const char* name) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20)), wrote = 0;
        if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return winError(std::string("write ") + name, GetLastError());
        data.remove_prefix(wrote);
    }
    return {};
}

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

Result<std::string> absolutePath(const std::string& p) { return absPath(p); }

bool isDirectory(const std::string& p) {
    auto [info, err] = statPath(p);
    return !err && info.isDir;
}

std::string joinRel(const std::string& root, std::string_view rel) { return path::join({root, rel}); }

std::string parentFolder(const std::string& p) { return path::dir(p); }

Result<std::vector<std::string>> listFiles(const std::string& root, const std::string& exclude) {
    std::vector<std::string> out;
    if (Error e = listInto(root, "", exclude.empty() ? exclude : path::clean(exclude), out)) return {{}, e};
    return {std::move(out), {}};
}

Result<Digest> digestFile(const std::string& p) {
    auto [f, err] = openFile(p, OpenMode::Read);
    if (err) return {{}, err};
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    Sha256 s;
    sha256Init(s);
    Digest d;
    for (;;) {
        auto [n, rerr] = f.read(buf.get(), kReadChunk);
        if (rerr) return {{}, rerr};
        if (n == 0) break;
        sha256Update(s, buf.get(), n);
        d.size += static_cast<int64_t>(n);
    }
    uint8_t digest[32];
    sha256Final(s, digest);
    d.sha256 = hexDigest(digest);
    return {std::move(d), {}};
}

Result<bool> placeAlias(const std::string& source, const std::string& alias) {
    if (Error e = makeDirs(path::dir(alias))) return {{}, e};
    if (fileExists(alias) && sameFile(source, alias)) return {true, {}};
    std::string temp = alias + ".vdltmp";
    (void)removePath(temp);
    bool linked = CreateHardLinkW(winPath(temp).c_str(), winPath(source).c_str(), nullptr) != 0;
    if (!linked) {
        if (Error e = copyContent(source, temp)) {
            (void)removePath(temp);
            return {{}, e};
        }
    }
    if (Error e = renameReplace(temp, alias)) {
        (void)removePath(temp);
        return {{}, e};
    }
    return {linked, {}};
}

Error pruneFolder(const std::string& folder, const std::set<std::string>& keep) {
    std::set<std::string> folded;
    for (const std::string& k : keep) folded.insert(toLowerAscii(k));
    // Returns whether `dir` is empty afterwards.
    struct Walker {
        const std::set<std::string>& keep;
        Result<bool> walk(const std::string& dir, const std::string& prefix) {
            auto [entries, err] = readDir(dir);
            if (err) return {{}, err};
            bool empty = true;
            for (const DirEntry& e : entries) {
                std::string full = path::join({dir, e.name});
                std::string rel = prefix + e.name;
                auto [info, serr] = statPath(full);
                if (serr) return {{}, serr};
                if (info.isDir && !(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    auto [sub, werr] = walk(full, rel + "/");
                    if (werr) return {{}, werr};
                    if (sub && !removePath(full)) continue;
                    empty = false;
                } else if (keep.count(toLowerAscii(rel))) {
                    empty = false;
                } else if (Error re = removePath(full)) {
                    return {{}, re};
                }
            }
            return {empty, {}};
        }
    } walker{folded};
    if (!isDirectory(folder)) return {};
    auto [empty, err] = walker.walk(folder, "");
    if (err) return err;
    if (empty) (void)removePath(folder);
    return {};
}

Result<std::string> readWholeFile(const std::string& p) { return readFile(p); }

Error writeWholeFile(const std::string& p, std::string_view data) {
    std::string temp = p + ".tmp-" + std::to_string(GetCurrentProcessId());
    Error e = writeFile(temp, data);
    if (!e) e = renameReplace(temp, p);
    if (e) (void)removePath(temp);
    return e;
}

Error writeStdout(std::string_view data) {
    // Bytes as they are: a manifest has LF line ends on every system.
    return writeAllTo(GetStdHandle(STD_OUTPUT_HANDLE), data, "standard output");
}

void writeStderr(std::string_view text) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (isConsole(h)) {
        std::wstring w = toWide(text);
        DWORD wrote = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &wrote, nullptr);
        return;
    }
    if (h && h != INVALID_HANDLE_VALUE) (void)writeAllTo(h, text, "standard error");
}

bool stderrIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace vdl::tool
