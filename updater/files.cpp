#include "updater/files.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "updater/failure.h"
#include "updater/manifest.h"
#include "updater/transaction.h"  // freeDiskBytes
#include "version.h"

namespace vdl {

int64_t unsizedDownloadCap = kUnsizedDownloadCap;
void (*downloadTestHook)(std::string_view dest) = nullptr;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// The most a body without a declared size may bring into `dest`, and why.
std::pair<int64_t, std::string> unsizedLimit(const std::string& dest) {
    std::pair<int64_t, std::string> limit{unsizedDownloadCap, "the largest file the client reads"};
    if (auto [free, err] = freeDiskBytes(path::dir(dest)); !err) {
        const int64_t room = free > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free);
        if (room - kUnsizedDownloadFreeMargin < limit.first)
            limit = {std::max<int64_t>(0, room - kUnsizedDownloadFreeMargin), "the free disk space less a margin"};
    }
    return limit;
}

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
    req.minBytesPerSecond = control.stallTimeout.count() > 0 ? kDownloadMinBytesPerSecond : 0;
    auto [resp, err] = httpGet(req);
    if (err) {
        control.serverFault = true;
        return err;
    }
    // `resp` is declared before `out`, so the file is closed first on every way out.
    if (resp.status != 200) {
        control.serverFault = true;
        Error e = newError("download returned " + resp.statusText);
        return resp.status >= 500 ? markedAs(e, errServerUnavailable) : e;
    }
    auto [out, oerr] = openFile(dest, OpenMode::WriteTruncate);
    if (oerr) return oerr;
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    int64_t n = 0;
    Error copyErr;
    // A body without a declared size still has an end: at most one byte past the limit is read.
    const bool sized = expectedSize > 0 || (control.sizeGiven && expectedSize == 0);
    const auto [cap, capReason] = sized ? std::pair<int64_t, std::string>{} : unsizedLimit(dest);
    for (;;) {
        size_t ask = kCopyBuffer;
        if (!sized) ask = static_cast<size_t>(std::min<int64_t>(ask, cap + 1 - n));
        auto [got, rerr] = httpRead(resp, buf.get(), ask);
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
        if (downloadTestHook) downloadTestHook(dest);
        // A body that runs past the declared size would otherwise fill the disk
        // until the time limit; it already fails the size check below.
        if (sized && n > expectedSize) break;
        if (!sized && n > cap) {
            copyErr = markedAs(newError(format("download without a size in the manifest passed %lld bytes, %s",
                                               static_cast<long long>(cap), capReason.c_str())),
                               errRefusedByRules);
            control.serverFault = true;
            break;
        }
    }
    Error closeErr = out.close();
    httpClose(resp);
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;
    control.serverFault = sized && n != expectedSize;
    if (control.serverFault)
        return markedAs(newError(format("download size mismatch: got %lld expected %lld", static_cast<long long>(n),
                                        static_cast<long long>(expectedSize))),
                        errRefusedByRules);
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
