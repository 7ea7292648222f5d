#include "updater/files.h"

#include <memory>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "updater/manifest.h"
#include "version.h"

namespace vdl {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

}  // namespace

Error downloadFile(const std::string& raw, const std::string& dest, int64_t expectedSize) {
    DownloadFileControl control;
    return downloadFile(raw, dest, expectedSize, control);
}

Error downloadFile(const std::string& raw, const std::string& dest, int64_t expectedSize, DownloadFileControl& control) {
    control.serverFault = false;
    if (Error e = validateUpdateURL(raw)) return e;
    // The folder exists even when the download then fails.
    if (Error e = makeDirs(path::dir(dest))) return e;
    HttpRequest req;
    req.url = std::string(trimSpace(raw));
    req.headers = {{"User-Agent", kUserAgent}};
    req.timeout = kDownloadTimeout;
    req.stallTimeout = control.stallTimeout;
    auto [resp, err] = httpGet(req);
    if (err) {
        control.serverFault = true;
        return err;
    }
    // `resp` is declared before `out`, so the file is closed first on every way out.
    if (resp.status != 200) {
        control.serverFault = true;
        return newError("download returned " + resp.statusText);
    }
    auto [out, oerr] = openFile(dest, OpenMode::WriteTruncate);
    if (oerr) return oerr;
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    int64_t n = 0;
    Error copyErr;
    for (;;) {
        auto [got, rerr] = httpRead(resp, buf.get(), kCopyBuffer);
        if (rerr) {
            copyErr = rerr;
            control.serverFault = true;
            break;
        }
        if (got == 0) break;
        if (Error werr = out.writeAll(buf.get(), got)) {
            copyErr = werr;
            break;
        }
        n += static_cast<int64_t>(got);
        // A body that runs past the declared size would otherwise fill the disk
        // until the time limit; it already fails the size check below.
        if (expectedSize > 0 && n > expectedSize) break;
    }
    Error closeErr = out.close();
    httpClose(resp);
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;
    control.serverFault = expectedSize > 0 && n != expectedSize;
    if (control.serverFault)
        return newError(format("download size mismatch: got %lld expected %lld", static_cast<long long>(n),
                               static_cast<long long>(expectedSize)));
    return {};
}

Result<std::string> hashFile(const std::string& p) { return sha256File(p); }

namespace {

Error copyBytes(const std::string& src, const std::string& dst, bool durable, bool keepTime) {
    auto [in, ierr] = openFile(src, OpenMode::Read);
    if (ierr) return ierr;
    if (Error e = makeDirs(path::dir(dst))) return e;
    // Write access only, created or cut to zero: a file the game holds without
    // write sharing fails here and stays untouched.
    auto [out, oerr] = openFile(dst, OpenMode::WriteTruncate);
    if (oerr) return oerr;
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    Error copyErr;
    for (;;) {
        auto [got, rerr] = in.read(buf.get(), kCopyBuffer);
        if (rerr) {
            copyErr = rerr;
            break;
        }
        if (got == 0) break;
        if (Error werr = out.writeAll(buf.get(), got)) {
            copyErr = werr;
            break;
        }
    }
    if (!copyErr && keepTime) {
        auto [t, terr] = in.lastWriteTime();
        copyErr = terr ? terr : out.setLastWriteTime(t);
    }
    if (!copyErr && durable) copyErr = out.flush();
    Error closeErr = out.close();
    (void)in.close();
    return copyErr ? copyErr : closeErr;
}

}  // namespace

Error copyFile(const std::string& src, const std::string& dst) { return copyBytes(src, dst, false, false); }

Error copyFileDurably(const std::string& src, const std::string& dst, bool keepTime) {
    return copyBytes(src, dst, true, keepTime);
}

}  // namespace vdl
