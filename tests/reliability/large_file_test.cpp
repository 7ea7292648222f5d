// A client archive of 5 GiB, past the offsets that 32-bit arithmetic cannot hold
// (2^31 and 2^32): fetched in ranges, its launcher terminated while the range past
// 4 GiB travels, resumed, joined, vouched for by the quick-check record, and repaired.
//
// The archive is zeros but for marked stretches around 2 GiB, 4 GiB and its end.
// The server makes its bytes up as it sends them, and the partial files an earlier
// run would have left are made sparse, so only a few MiB travel and the disk holds
// about 1 GiB (the ranges joined after the first).
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>

#include "config/config.h"
#include "installer/download.h"
#include "installer/fetch.h"
#include "installer/manifest.h"
#include "installer/pieces.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "frame/state.h"
#include "tests/reliability/faults.h"
#include "updater/quickcheck.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
constexpr int64_t k2G = int64_t{1} << 31, k4G = int64_t{1} << 32;
constexpr int64_t kSize = 5 * kGiB;
constexpr char kArchive[] = "Data/lichking.MPQ";

// Where the archive has bytes of its own: around 2 GiB, around 4 GiB and at its end.
constexpr std::pair<int64_t, int64_t> kMarked[] = {
    {k2G - kMiB, k2G + kMiB}, {k4G - 4 * kMiB, k4G + 2 * kMiB}, {kSize - 4 * kMiB, kSize}};

// Never zero, and unlike the bytes 2^31 and 2^32 away: a hole or a shifted stretch shows.
char markByte(int64_t p) {
    return static_cast<char>((p * 7 + (p >> 8) + (p >> 16) + (p >> 31) * 0x35 + (p >> 32) * 0x5B) | 1);
}

// The archive's bytes [at, at + n).
void archiveBytes(int64_t at, char* out, size_t n) {
    std::memset(out, 0, n);
    const int64_t end = at + static_cast<int64_t>(n);
    for (auto [from, to] : kMarked)
        for (int64_t p = std::max(from, at); p < std::min(to, end); ++p) out[p - at] = markByte(p);
}

// The SHA-256 of the 5 GiB that archiveBytes makes, worked out once: hashing them
// here would cost as long as one of the launcher's own passes over the archive.
// Should the two ever part ways, the install's verification of the joined file fails.
constexpr char kArchiveSha256[] = "3b9f042e4b232dc0c6184b9ff504e19a4fa301ecae675391bc42f8f8dbd0a21b";

// 206 to "bytes=a-" and "bytes=a-b", the body made up as it is sent. A request
// without a range is refused: every run here resumes from partial files, and
// the whole archive would take minutes. While `hold` is set, the answer for the
// range starting at `holdAt` stops after its first MiB.
test::HttpHandler serveArchive(const std::atomic<bool>& hold, int64_t holdAt) {
    return [&hold, holdAt](test::HttpExchange& ex) {
        const std::string range = ex.request.header("Range");
        int64_t first = -1, last = kSize - 1;
        if (startsWith(range, "bytes=")) {
            char* end = nullptr;
            first = std::strtoll(range.c_str() + 6, &end, 10);
            if (*end != '-') first = -1;
            if (end[0] && end[1]) last = std::strtoll(end + 1, nullptr, 10);
        }
        if (first < 0 || first > last || last >= kSize) return ex.respond(500, "ranges only\n");
        ex.sendHead(206, {{"Content-Range", format("bytes %lld-%lld/%lld", static_cast<long long>(first),
                                                   static_cast<long long>(last), static_cast<long long>(kSize))},
                          {"Content-Length", std::to_string(last - first + 1)}});
        auto buf = std::make_unique<char[]>(kMiB);
        for (int64_t at = first; at <= last;) {
            const size_t n = static_cast<size_t>(std::min(kMiB, last + 1 - at));
            archiveBytes(at, buf.get(), n);
            if (!ex.send(std::string_view(buf.get(), n))) return ex.close();
            at += static_cast<int64_t>(n);
            if (first == holdAt && at - first == kMiB)
                while (hold && ex.pause(20)) {
                }
        }
    };
}

// A partial file as an earlier run leaves it, holding the archive's bytes
// [from, from + length): sparse, so that its zeros take no room.
void stage(const std::string& p, int64_t from, int64_t length) {
    ASSERT_FALSE(makeDirs(path::dir(p)));
    HandleOwner h(CreateFileW(winPath(p).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(h) << p;
    DWORD ignored = 0;
    // Under Wine every file is sparse already; NTFS needs to be told.
    DeviceIoControl(h.h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = length;
    ASSERT_TRUE(SetFilePointerEx(h.h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h.h)) << p;
    for (auto [a, b] : kMarked) {
        const int64_t lo = std::max(a, from), hi = std::min(b, from + length);
        if (lo >= hi) continue;
        std::string bytes(static_cast<size_t>(hi - lo), '\0');
        archiveBytes(lo, bytes.data(), bytes.size());
        LARGE_INTEGER at;
        at.QuadPart = lo - from;
        DWORD put = 0;
        ASSERT_TRUE(SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN) &&
                    WriteFile(h.h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                    put == bytes.size())
            << p;
    }
}

std::string readAt(const std::string& p, int64_t offset, int64_t n) {
    HandleOwner h(CreateFileW(winPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    std::string out(static_cast<size_t>(n), '\0');
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD got = 0;
    if (!h || !SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN) ||
        !ReadFile(h.h, out.data(), static_cast<DWORD>(n), &got, nullptr))
        return "";
    out.resize(got);
    return out;
}

// The file at `p` is the archive: its length, and its bytes in and around every marked stretch.
void expectArchive(const std::string& p) {
    EXPECT_EQ(test::sizeOf(p), kSize);
    for (auto [from, to] : kMarked) {
        const int64_t a = from - 64 * 1024, b = std::min(kSize, to + 64 * 1024);
        std::string want(static_cast<size_t>(b - a), '\0');
        archiveBytes(a, want.data(), want.size());
        EXPECT_TRUE(readAt(p, a, b - a) == want) << "wrong bytes in [" << a << ", " << b << ")";
    }
}

// Changes one byte in place and puts the last-write time back: length, time and
// file ID stay as they were.
void flipKeepingStamp(const std::string& p, int64_t offset) {
    HandleOwner h(CreateFileW(winPath(p).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h) << p;
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(h.h, nullptr, nullptr, &written));
    LARGE_INTEGER at;
    at.QuadPart = offset;
    char c = 0;
    DWORD n = 0;
    ASSERT_TRUE(SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN) && ReadFile(h.h, &c, 1, &n, nullptr) && n == 1);
    c ^= 0x55;
    ASSERT_TRUE(SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN) && WriteFile(h.h, &c, 1, &n, nullptr) && n == 1);
    ASSERT_TRUE(SetFileTime(h.h, nullptr, nullptr, &written));
}

std::string manifestEntry(const std::string& rel, const std::string& url, const std::string& sha256, int64_t size) {
    return "{\"path\": " + jsonQuote(rel) + ", \"url\": " + jsonQuote(url) + ", \"sha256\": \"" + sha256 +
           "\", \"size\": " + std::to_string(size) + "}";
}

std::string actionText() {
    std::shared_lock lock(state.RWMutex);
    return state.actionText;
}

int64_t netBytes() {
    std::shared_lock lock(state.RWMutex);
    return state.downloadNet;
}

// The Range headers of the requests for `p` from the `mark`-th request on.
std::multiset<std::string> rangesAsked(const test::HttpServer& srv, const std::string& p, size_t mark) {
    std::multiset<std::string> out;
    const auto reqs = srv.requests();
    for (size_t i = mark; i < reqs.size(); ++i)
        if (reqs[i].path == p) out.insert(reqs[i].header("Range"));
    return out;
}

TEST(LargeFile, FiveGiBArchiveResumesPastFourGiBJoinsIsTrustedAndRepaired) {
    test::InstallerEnv env;
    test::DownloadSettings keep;
    {
        ULARGE_INTEGER free{};
        ASSERT_TRUE(GetDiskFreeSpaceExW(winPath(env.tmp.path).c_str(), &free, nullptr, nullptr));
        // About 1 GiB with sparse files; 12 GiB where the file system cannot keep holes.
        ASSERT_GE(free.QuadPart, static_cast<uint64_t>(12 * kGiB))
            << "this test needs 12 GiB free in " << env.tmp.path << " for its 5 GiB archive and partial files";
    }
    const std::string root = env.tmp / "Wow Client";
    auto at = [&](const std::string& rel) { return path::join({root, path::fromSlash(rel)}); };
    auto part = [&](const std::string& rel) {
        return path::join({root, kClientDownloadFolder, path::fromSlash(rel) + kPartialSuffix});
    };
    const std::string wow = "MZ stand-in client " + test::patternBytes(100000, 1);
    const std::string patch = test::patternBytes(300000, 2);
    const std::string digest = kArchiveSha256;

    // The partial files of an install cut off earlier, by range of the archive:
    //   [0, 4 GiB - 2 MiB)              first, its last MiB missing
    //   [4 GiB - 2 MiB, 4 GiB + 1 MiB)  its first MiB held, the two across 4 GiB missing
    //   [4 GiB + 1 MiB, 5 GiB)          its last 2 MiB missing
    constexpr int64_t kMiddle = k4G - 2 * kMiB, kLast = k4G + kMiB;
    const std::string first = part(kArchive), middle = pieceFileName(first, kMiddle), last = pieceFileName(first, kLast);
    ASSERT_NO_FATAL_FAILURE(stage(first, 0, kMiddle - kMiB));
    ASSERT_NO_FATAL_FAILURE(stage(middle, kMiddle, kMiB));
    ASSERT_NO_FATAL_FAILURE(stage(last, kLast, kSize - 2 * kMiB - kLast));

    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    std::atomic<bool> hold{true};
    const std::string archivePath = "/client/" + escapePath(kArchive);
    srv.on(archivePath, serveArchive(hold, kSize - 2 * kMiB));
    srv.on("/client/Data/patch-2.MPQ", test::serveBody(patch));
    // Wow.exe, which the install moves into place last, arrives only once the archive
    // has stood in place for as long as a file system's clock may lag: the record the
    // install then writes may vouch for the archive.
    srv.on("/client/Wow.exe", [&](test::HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", std::to_string(wow.size())}});
        auto settled = [&] {
            auto [st, err] = fileStamp(at(kArchive));
            return !err && st.writeTime <= fileTimeNow() - kQuickCheckRacyWindow;
        };
        while (!settled() && ex.pause(20)) {
        }
        if (!ex.send(wow)) ex.close();
    });
    const std::string manifest =
        "{\"type\": \"vendral-full-client\", \"version\": \"3.3.5a-large\", \"files\": [" +
        manifestEntry("Wow.exe", srv.url("/client/Wow.exe"), sha256Hex(wow.data(), wow.size()),
                      static_cast<int64_t>(wow.size())) +
        ", " +
        manifestEntry("Data/patch-2.MPQ", srv.url("/client/Data/patch-2.MPQ"), sha256Hex(patch.data(), patch.size()),
                      static_cast<int64_t>(patch.size())) +
        ", " + manifestEntry(kArchive, srv.url(archivePath), digest, kSize) + "]}";
    srv.on("/client/client-manifest.json", test::serveBody(manifest));
    const std::string manifestURL = srv.url("/client/client-manifest.json");

    // A launcher resumes the three ranges and is terminated while the last one,
    // past 4 GiB, is a MiB in.
    {
        test::ChildRun child;
        const std::string resultFile = env.tmp / "result.txt";
        ASSERT_TRUE(child.start({"install", root, manifestURL, env.tmp / "LocalAppData", env.tmp / "ChildLauncher",
                                 resultFile},
                                resultFile));
        ASSERT_TRUE(child.killWhen(
            [&] {
                return test::sizeOf(first) == kMiddle && test::sizeOf(middle) == kLast - kMiddle &&
                       test::sizeOf(last) == kSize - kMiB - kLast;
            },
            120000))
            << "the ranges never reached the point to stop at: " << child.outcome();
    }
    // 4 GiB - 3 MiB on; 4 GiB - 1 MiB to 4 GiB + 1 MiB - 1; 5 GiB - 2 MiB to the end.
    EXPECT_EQ(rangesAsked(srv, archivePath, 0),
              (std::multiset<std::string>{"bytes=4291821568-", "bytes=4293918720-4296015871",
                                          "bytes=5366611968-5368709119"}));

    // The next run asks only for the last range's missing MiB and joins the three.
    hold = false;
    int64_t total = 0, present = 0;
    for (const auto& [rel, size] : {std::pair<std::string, int64_t>{"Wow.exe", static_cast<int64_t>(wow.size())},
                                    {"Data/patch-2.MPQ", static_cast<int64_t>(patch.size())},
                                    {kArchive, kSize}}) {
        total += size;
        present += fileExists(at(rel)) ? size : partialBytesHeld(part(rel), size);
    }
    // Wow.exe waits for the join and the archive's digest, and then for the clock.
    clientDownloadStallTimeout = std::chrono::minutes(5);
    test::setManifests(manifestURL);
    size_t mark = srv.requests().size();
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(rangesAsked(srv, archivePath, mark), std::multiset<std::string>{"bytes=5367660544-5368709119"});
    EXPECT_EQ(netBytes(), total - present) << "a byte was fetched twice, or one was counted that was not kept";
    EXPECT_FALSE(pathExists(path::join({root, kClientDownloadFolder})));
    expectArchive(at(kArchive));

    // The record holds the archive's 5 GiB and its stamp.
    auto record = loadQuickCheckRecord(root);
    ASSERT_TRUE(record);
    auto entry = std::find_if(record->entries.begin(), record->entries.end(),
                              [](const QuickCheckEntry& e) { return e.rel == path::fromSlash(kArchive); });
    ASSERT_NE(entry, record->entries.end());
    EXPECT_EQ(entry->stamp.size, kSize);
    EXPECT_EQ(entry->sha256, digest);
    const auto [stampNow, serr] = fileStamp(at(kArchive));
    ASSERT_FALSE(serr);
    EXPECT_TRUE(entry->stamp == stampNow);

    // A byte past 4 GiB changed in place, its stamp kept: Play trusts the record and
    // reads nothing (a hashed archive would need an update, whose file is not served).
    constexpr int64_t kFlipAt = kSize - 1000;
    ASSERT_NO_FATAL_FAILURE(flipKeepingStamp(at(kArchive), kFlipAt));
    EXPECT_TRUE(fileStamp(at(kArchive)).value == stampNow);
    srv.on("/update.json",
           test::serveBody("{\"version\": \"3.3.5a-large\", \"files\": [" +
                           manifestEntry("Data/patch-2.MPQ", srv.url("/update/Data/patch-2.MPQ"),
                                         sha256Hex(patch.data(), patch.size()), static_cast<int64_t>(patch.size())) +
                           ", " + manifestEntry(kArchive, srv.url("/update/" + escapePath(kArchive)), digest, kSize) +
                           "]}"));
    {
        std::lock_guard lock(cfgLock);
        cfg.UpdateManifestURL = srv.url("/update.json");
    }
    mark = srv.requests().size();
    err = checkAndApplyUpdates(at("Wow.exe"), false);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(actionText(), "Client is up to date - 3.3.5a-large.");
    EXPECT_EQ(srv.requests().size(), mark + 1) << "only the manifest was fetched";

    // Repair reads every byte, finds the change and restores the archive; it resumes
    // from the partial file of a repair cut off earlier, which lacks the last 2 MiB.
    ASSERT_NO_FATAL_FAILURE(stage(first, 0, kSize - 2 * kMiB));
    mark = srv.requests().size();
    err = syncFullClient(root, "repair");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(actionText(), "Client repair complete - 1 manifest file(s) restored.");
    EXPECT_EQ(rangesAsked(srv, archivePath, mark), std::multiset<std::string>{"bytes=5366611968-"});
    EXPECT_EQ(srv.requests().size(), mark + 2) << "the manifest and the archive's last 2 MiB";
    EXPECT_EQ(netBytes(), 2 * kMiB);
    expectArchive(at(kArchive));
    srv.stop();
    (void)removeAll(root);
}

}  // namespace
}  // namespace vdl
