#include "updater/selfupdate.h"

#include <windows.h>

#include <atomic>
#include <utility>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "updater/files.h"
#include "updater/selfupdate_rules.h"
#include "updater/spread.h"
#include "version.h"

namespace vdl {

Error (*swapLauncher)(void* held, const std::string& downloaded, const std::string& version) = nullptr;

namespace {

std::atomic<bool> offerUnderWay{false};
std::mutex failedLock;
std::set<std::string> failedVersions;  // failed to start in this run

std::string noticeFile() { return path::join({updaterWorkBase(), kLauncherNoticeFile}); }

// The version the player was last told could not be installed here.
std::string noticedVersion() {
    auto [bytes, err] = readFile(noticeFile());
    if (err) return "";
    auto [doc, perr] = parseJson(bytes);
    if (perr || doc.kind != JsonValue::Kind::Object) return "";
    std::string v;
    for (const auto& [k, value] : doc.members)
        if (k == "unwritableNotice" && value.kind == JsonValue::Kind::String) v = value.text;
    return v;
}

void rememberNotice(const std::string& version) {
    (void)makeDirs(updaterWorkBase());
    (void)writeFile(noticeFile(), "{\n  \"unwritableNotice\": " + jsonQuote(version) + "\n}\n");
}

// A question or notice for the player waits while the window is minimised (the
// game runs after Play): it appears when the player brings the launcher back.
void waitUntilRestored() {
    for (;;) {
        HWND h = mainHWND.load();
        if (!h || !IsWindow(h) || !IsIconic(h)) return;
        Sleep(250);
    }
}

bool clientWorkRunning() {
    std::shared_lock lock(state.RWMutex);
    return state.updateBusy || state.clientBusy;
}

// The swap closes this launcher: it is offered only while no install, repair or
// update runs, so none is cut off in the middle.
void waitUntilNoClientWork(const std::string& version) {
    if (!clientWorkRunning()) return;
    setState(tr("self.readyWhenIdle", {version}));
    while (clientWorkRunning()) Sleep(250);
}

// Downloads the release to `dest` and checks it whole: size, digest, and that it
// is a launcher of the offered version. The handle it returns was opened before
// the check and lets others only read the file, so the bytes checked are the
// bytes renamed into place, however long the player takes to answer.
Result<HandleOwner> downloadRelease(const LauncherRelease& r, const std::string& dest) {
    if (Error e = downloadFile(r.URL, dest, r.Size)) return {{}, e};
    HandleOwner held(CreateFileW(winPath(dest).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) return {{}, winError("open " + dest, GetLastError())};
    std::string bytes(static_cast<size_t>(r.Size) + 1, '\0');
    size_t got = 0;
    for (DWORD n = 0; got < bytes.size(); got += n) {
        if (!ReadFile(held.h, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, nullptr))
            return {{}, winError("read " + dest, GetLastError())};
        if (n == 0) break;
    }
    bytes.resize(got);
    if (static_cast<int64_t>(got) != r.Size) return {{}, newError("the download changed its size")};
    if (!equalFold(sha256Hex(bytes.data(), bytes.size()), r.SHA256)) return {{}, newError("SHA-256 verification failed")};
    auto [version, verr] = launcherExecutableVersion(bytes);
    if (verr) return {{}, verr};
    if (compareDottedVersions(version, r.Version) != 0)
        return {{}, newError("its version record says " + version + ", not " + r.Version)};
    // On the disk before anything is renamed onto it.
    if (!FlushFileBuffers(held.h)) return {{}, winError("flush " + dest, GetLastError())};
    return {std::move(held), {}};
}

// Where to get a new launcher by hand: the realm's website.
std::string websiteText() {
    const std::string website = cfgSnapshot().WebsiteURL;
    return website.empty() ? tr("self.websiteFallback") : website;
}

// `always`: the player pressed Play and the game waits for the new launcher, so
// the notice comes every time, not once per version.
void tellUnwritable(const LauncherRelease& r, const std::string& folder, const Error& why, bool always) {
    if (!always && noticedVersion() == r.Version) return;
    setState(tr("self.available", {r.Version}));
    waitUntilRestored();
    msgBox(mainHWND.load(), tr("self.unwritable", {r.Version, folder, why.text(), websiteText()}), tr("main.title"),
           MB_ICONINFORMATION);
    if (!always) rememberNotice(r.Version);
}

bool failedToStart(const std::string& version) {
    std::lock_guard lock(failedLock);
    return failedVersions.count(version) > 0;
}

// Downloads and verifies `r`, then swaps it in and restarts. `required`: the
// player already agreed (Play found the launcher below the realm's minimum), so
// nothing more is asked and each failure is told in a box. Returns false when
// another offer is under way.
bool installRelease(const LauncherRelease& r, bool required) {
    if (offerUnderWay.exchange(true)) return false;
    struct Done {
        ~Done() { offerUnderWay = false; }
    } done;
    auto [exe, xerr] = executablePath();
    if (xerr) return true;
    const std::string download = launcherDownloadPath(exe);
    // The folder must take a new file beside the executable; where it cannot
    // (Program Files, say) nothing is downloaded.
    {
        auto [probe, perr] = openFile(download, OpenMode::WriteTruncate);
        if (perr) {
            tellUnwritable(r, path::dir(exe), perr, required);
            return true;
        }
    }
    setState(tr("self.downloading", {r.Version}));
    auto [held, derr] = downloadRelease(r, download);
    if (Error e = derr) {
        held.reset();
        (void)removePath(download);
        const std::string text = tr("self.downloadFailed", {r.Version, e.text()});
        setState(text);
        if (required) msgBox(mainHWND.load(), text, tr("main.title"), MB_ICONERROR);
        return true;
    }
    waitUntilNoClientWork(r.Version);
    setState(tr("self.ready", {r.Version}));
    if (!required) {
        waitUntilRestored();
        if (msgBox(mainHWND.load(), tr("self.restartAsk", {r.Version}), tr("main.title"), MB_YESNO | MB_ICONQUESTION) !=
            IDYES) {
            // Asked again at the next check.
            held.reset();
            (void)removePath(download);
            setState(tr("self.notInstalled", {r.Version}));
            return true;
        }
    }
    if (!swapLauncher) return true;
    // Work begun while the question was open is never cut off: asked again at the next check.
    if (clientWorkRunning()) {
        held.reset();
        (void)removePath(download);
        setState(tr("self.notInstalledBusy", {r.Version}));
        return true;
    }
    setState(tr("self.starting", {r.Version}));
    HANDLE handOver = std::exchange(held.h, nullptr);  // the swap closes it
    Error e = swapLauncher(handOver, download, r.Version);
    // Only a failure returns. The download goes only when an executable stands in
    // its place again: otherwise it is one of the files the player is told of.
    if (fileExists(exe)) (void)removePath(download);
    {
        std::lock_guard lock(failedLock);
        failedVersions.insert(r.Version);
    }
    setState(tr("self.failedToStart"));
    msgBox(mainHWND.load(), e.text(), tr("main.title"), MB_ICONERROR);
    return true;
}

LauncherDecision decide(const Manifest& m) {
    return decideLauncherUpdate(m, kLauncherVersion, rolloutBucket(installSpreadValue()));
}

}  // namespace

void offerLauncherUpdate(const Manifest& m) {
    LauncherDecision d = decide(m);
    if (!d.take || failedToStart(d.take->Version)) return;
    (void)installRelease(*d.take, false);
}

bool launcherMeetsRequirement(const Manifest& m) {
    LauncherDecision d = decide(m);
    if (d.required.empty()) return true;
    const std::string need = tr("self.requires", {d.required, kLauncherVersion});
    setState(tr("self.requiresShort", {d.required}));
    // A version that failed to start in this run is not offered again.
    if (!d.take || failedToStart(d.take->Version)) {
        msgBox(mainHWND.load(), need + "\n\n" + tr("self.downloadFrom", {websiteText()}), tr("main.title"),
               MB_ICONWARNING);
        return false;
    }
    const LauncherRelease& r = *d.take;
    if (msgBox(mainHWND.load(), need + "\n\n" + tr("self.updateNowAsk", {r.Version}), tr("main.title"),
               MB_YESNO | MB_ICONQUESTION) != IDYES) {
        setState(tr("self.gameNotStarted", {d.required}));
        return false;
    }
    if (!installRelease(r, true)) setState(tr("self.onItsWay", {r.Version}));
    return false;
}

}  // namespace vdl
