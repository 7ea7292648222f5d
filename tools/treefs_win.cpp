// The manifest tool's file system on Windows: the launcher's wide-path file layer.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "tools/rules.h"
#include "tools/treefs.h"

namespace vdl::tool {
namespace {

// 1 MiB, the heap buffer that copyContent and digestFile each read through; a block this size does
// not belong on the stack.
constexpr size_t kReadChunk = 1 << 20;

// Walks depth first. `prefix` is empty or ends in "/", so a file "c.txt" met with prefix "a/b/" is
// listed as "a/b/c.txt". An entry that fails goes into `problems` and the walk carries on with the
// next one.
void listInto(const std::string& dir, const std::string& prefix,
              const std::function<bool(const std::string&, bool)>& skip, Listing& out) {
    auto [entries, err] = readDir(dir);
    if (err) {
        // Cuts the closing slash, so prefix "a/b/" is reported as "a/b" and the root as ".".
        out.problems.push_back({prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1),
                                "could not read the folder: " + err.text()});
        return;
    }
    for (const DirEntry& e : entries) {
        std::string rel = prefix + e.name;
        // Only at the root, in either letter case; the same names deeper down are listed as usual.
        // The test comes before statPath, so these two cannot cause a problem entry.
        if (prefix.empty() && (equalFold(e.name, kWebAliasFolder) || equalFold(e.name, kChunkFolder))) continue;
        std::string full = path::join({dir, e.name});
        auto [info, serr] = statPath(full);
        if (serr) {
            out.problems.push_back({rel, "could not read it: " + serr.text()});
            continue;
        }
        // Asked before the link test below, so a folder link that the caller skips is not
        // reported, and a skipped folder is not entered.
        if (skip && skip(rel, info.isDir)) continue;
        if (info.isDir) {
            // Junctions and folder links may lead anywhere, even back up the tree.
            if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                out.problems.push_back({rel, "links to folders are not followed; publish the folder itself"});
                continue;
            }
            // A folder whose identity cannot be read is still walked; only its id is left out of
            // `folderIds`.
            if (auto [id, ierr] = pathIdentity(full); !ierr) out.folderIds.insert(id);
            listInto(full, rel + "/", skip, out);
        } else {
            out.files.push_back({rel, info.size});
        }
    }
}

DiskStamp stampOf(const FileStamp& f) { return {f.size, f.writeTime, f.volume, f.index}; }

// The volume and file index: equal for two names of one file.
bool sameFile(const std::string& a, const std::string& b) {
    // Both files stay open through the comparison, since a file index identifies a file reliably
    // only while a handle holds it. Any failure counts as "not the same", which makes placeAlias
    // build the alias anew.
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

// Leaves a partly written `to` behind on failure; placeAlias removes it. The result of close is
// returned too, so an error that shows only there is not lost.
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

// Goes on from where each WriteFile stopped, as it may take fewer bytes than offered. Taking the
// minimum before the cast keeps sizes beyond 32 bits from being cut: 2,500,000 bytes are offered
// as 1,048,576, 1,048,576 and 402,848.
Error writeAllTo(HANDLE h, std::string_view data, const char* name) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20)), wrote = 0;
        if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return winError(std::string("write ") + name, GetLastError());
        data.remove_prefix(wrote);
    }
    return {};
}

// GetConsoleMode fails for files and pipes, so redirected output is told apart from a console
// here.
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

// Compares text only, so both paths must be written in the same form, and `root` must not be empty
// because of back(). The added backslash keeps "C:\tree" from matching "C:\tree2\a"; a drive root
// such as "C:\" already has one. The root itself is not below itself, and `rel` is left alone when
// the answer is false.
bool pathBelow(const std::string& root, const std::string& p, std::string& rel) {
    std::string prefix = root.back() == '\\' ? root : root + "\\";
    if (p.size() <= prefix.size() || !equalFold(p.substr(0, prefix.size()), prefix)) return false;
    rel = path::toSlash(p.substr(prefix.size()));
    return true;
}

Result<std::string> pathIdentity(const std::string& p) { return fileIdentity(p); }

int64_t stampTimeNow() { return fileTimeNow(); }

// Windows file times count steps of 100 ns, so 10,000,000 of them make a second.
int64_t stampTicksPerSecond() { return 10000000; }

// Fails only when the root's identity cannot be read. Unreadable folders, the root included, end
// up in `problems`, so a caller must look there before taking the listing as complete.
Result<Listing> listFiles(const std::string& root, const std::function<bool(const std::string&, bool)>& skip) {
    Listing out;
    auto [id, err] = pathIdentity(root);
    if (err) return {{}, err};
    out.folderIds.insert(id);
    listInto(root, "", skip, out);
    return {std::move(out), {}};
}

// Stamps the open file first, then offers that stamp to `cached`. On true the callback must have
// filled in the digest and size, as no byte is read; on false it must have left `d.size` alone,
// because the read loop adds to it.
Result<Digest> digestFile(const std::string& p, const std::function<bool(const DiskStamp&, Digest&)>& cached,
                          const std::function<void(int64_t)>& progress) {
    auto [f, err] = openFile(p, OpenMode::Read);
    if (err) return {{}, err};
    auto [before, serr] = f.stamp();
    if (serr) return {{}, serr};
    Digest d;
    d.stamp = stampOf(before);
    if (cached && cached(d.stamp, d)) {
        d.cached = true;
        d.unchanged = true;
        // Reports the whole size in one step, so a progress total comes out the same as if the
        // file had been read.
        if (progress) progress(d.size);
        return {std::move(d), {}};
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    Sha256 s;
    sha256Init(s);
    for (;;) {
        auto [n, rerr] = f.read(buf.get(), kReadChunk);
        if (rerr) return {{}, rerr};
        if (n == 0) break;
        sha256Update(s, buf.get(), n);
        d.size += static_cast<int64_t>(n);
        if (progress) progress(static_cast<int64_t>(n));
    }
    uint8_t digest[32];
    sha256Final(s, digest);
    d.sha256 = hexDigest(digest);
    auto [after, aerr] = f.stamp();
    // Holds only if the stamp is the same after reading and the byte count agrees with it: a file
    // stamped at 1000 bytes that yields 1200 is marked as changed. That is no error; the digest is
    // still returned and the caller must check the flag.
    d.unchanged = !aerr && stampOf(after) == d.stamp && d.size == d.stamp.size;
    return {std::move(d), {}};
}

// Hands over full blocks and then one shorter rest: 10 bytes with a chunk of 4 arrive as 4, 4 and
// 2, while 8 bytes arrive as 4 and 4. An empty file gives no call. `chunk` must be above 0, or the
// loop finds no end. Blocks handed over before a read error stay handed over.
Error readChunks(const std::string& p, size_t chunk, const std::function<void(const uint8_t*, size_t)>& take) {
    auto [f, err] = openFile(p, OpenMode::Read);
    if (err) return err;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    for (;;) {
        size_t have = 0;
        // A read may return less than asked, so the block is filled up before it is passed on;
        // only the end of the file leaves it short.
        while (have < chunk) {
            auto [n, rerr] = f.read(buf.get() + have, chunk - have);
            if (rerr) return rerr;
            if (n == 0) break;
            have += n;
        }
        if (have > 0) take(buf.get(), have);
        if (have < chunk) return {};
    }
}

// The value tells how the alias was made: true when it is a hard link to `source`, false when it
// is a copy that takes up its own space.
Result<bool> placeAlias(const std::string& source, const std::string& alias) {
    if (Error e = makeDirs(path::dir(alias))) return {{}, e};
    if (fileExists(alias) && sameFile(source, alias)) return {true, {}};
    // Built under a temporary name beside the alias and then renamed over it, so a failed link or
    // copy leaves the old alias in place. A leftover of that name must go first, since
    // CreateHardLinkW refuses a name that exists.
    std::string temp = alias + ".vdltmp";
    (void)removePath(temp);
    bool linked = CreateHardLinkW(winPath(temp).c_str(), winPath(source).c_str(), nullptr) != 0;
    // Hard links need one volume and a file system that has them; elsewhere the content is copied.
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

Error makeFolders(const std::string& path) { return makeDirs(path); }

// Deletes everything below `folder` that `keep` does not name, then the folders left empty. Names
// in `keep` are relative with "/" between parts and match without regard to ASCII case. A missing
// folder counts as done; an error stops the walk with earlier removals already made.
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
                // A folder link is not entered but goes through the `keep` test as one entry, like
                // a file, so the walk stays inside the tree.
                if (info.isDir && !(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    auto [sub, werr] = walk(full, rel + "/");
                    if (werr) return {{}, werr};
                    // An Error is true on failure, so `continue` runs only when the folder is
                    // gone. A folder that will not go is no error here; it just makes its parent
                    // count as not empty.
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

Error removeFile(const std::string& p) { return removePath(p); }

// The source's `temp` is cleared by hand because a moved-from string has no promised content; a
// name left there would make the source's destructor delete the file now owned here.
PendingFile::PendingFile(PendingFile&& o) noexcept : path(std::move(o.path)), temp(std::move(o.temp)), committed(o.committed) {
    o.temp.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
    // Without this test, assigning an object to itself would delete its own temporary file.
    if (this != &o) {
        if (!committed && !temp.empty()) (void)removePath(temp);
        path = std::move(o.path);
        temp = std::move(o.temp);
        committed = o.committed;
        o.temp.clear();
    }
    return *this;
}

PendingFile::~PendingFile() {
    if (!committed && !temp.empty()) (void)removePath(temp);
}

// Creates the temporary file beside the target at once, so a place that cannot be written shows
// early. "out.txt" in process 4242 gets "out.txt.tmp-4242"; two reservations of one path in the
// same process would share that name.
Result<PendingFile> reserveFile(const std::string& p) {
    if (isDirectory(p)) return {{}, newError(p + " is a folder")};
    PendingFile f;
    f.path = p;
    std::string temp = p + ".tmp-" + std::to_string(GetCurrentProcessId());
    if (Error e = writeFile(temp, "")) return {{}, e};
    f.temp = std::move(temp);
    return {std::move(f), {}};
}

// Truncates first, so a second call replaces the data. Flushes and closes before commitPending
// renames the file, which puts the content ahead of the name.
Error fillPending(PendingFile& f, std::string_view data) {
    auto [file, err] = openFile(f.temp, OpenMode::WriteTruncate);
    if (err) return err;
    if (Error e = file.writeAll(data.data(), data.size())) return e;
    if (Error e = file.flush()) return e;
    return file.close();
}

Error commitPending(PendingFile& f) {
    // On failure `committed` stays false, so the destructor still removes the temporary file.
    if (Error e = renameReplace(f.temp, f.path)) return e;
    f.committed = true;
    return {};
}

Error writeStdout(std::string_view data) {
    // Bytes as they are: a manifest has LF line ends on every system.
    return writeAllTo(GetStdHandle(STD_OUTPUT_HANDLE), data, "standard output");
}

// A console gets UTF-16, which does not depend on its code page; a file or pipe gets the bytes
// unchanged. Failures are dropped, as there is nowhere left to report them.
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
