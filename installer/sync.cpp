#include "installer/sync.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/location.h"
#include "client/running.h"
#include "config/config.h"
#include "installer/download.h"
#include "installer/fetch.h"
#include "installer/manifest.h"
#include "delta/checkahead.h"
#include "platform/fs.h"
#include "client/lock.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/timefmt.h"
#include "net/url.h"
#include "platform/win.h"
#include "frame/state.h"
#include "updater/chunked.h"
#include "updater/files.h"
#include "updater/quickcheck.h"
#include "updater/spread.h"
#include "updater/transaction.h"
#include "updater/version_record.h"

namespace vdl {

std::function<void()> clientSyncClaimedHook;
void (*clientSyncTestHook)(std::string_view point) = nullptr;
int clientDownloadConnections = 0;
std::chrono::milliseconds clientDownloadStallTimeout = kClientStallTimeout;
int64_t clientSplitThreshold = kClientSplitThreshold;
int64_t clientMinPiece = kClientMinPiece;
const Error errClientPaused = newError("the download was paused");
const Error errClientCancelled = newError("the download was cancelled");

namespace {

std::atomic<int> haltRequest{int(ClientHalt::None)};

// The player's pause or cancel, as the error that ends the run; none otherwise.
Error haltError() {
    switch (ClientHalt(haltRequest.load())) {
        case ClientHalt::Pause: return errClientPaused;
        case ClientHalt::Cancel: return errClientCancelled;
        default: return {};
    }
}

// Clears the busy flag on every way out of a claimed synchronisation,
// unexpected failures included; the progress fields keep their last values.
struct ClientClaim {
    ClientClaim() = default;
    ClientClaim(const ClientClaim&) = delete;
    ClientClaim& operator=(const ClientClaim&) = delete;
    ~ClientClaim() {
        {
            std::unique_lock lock(state.RWMutex);
            state.clientBusy = false;
            state.clientOperation.clear();
        }
        postRepaint();
    }
};

bool claimClientOperation(const std::string& operation) {
    std::unique_lock lock(state.RWMutex);
    if (state.clientBusy || state.updateBusy) return false;
    state.clientBusy = true;
    state.clientOperation = operation;
    state.clientPaused.clear();
    state.downloadStart = Clock::now();
    state.downloadNet = 0;
    state.downloadRate = {};
    state.downloadDone = 0;
    state.downloadTotal = 0;
    state.downloadFiles = 0;
    state.downloadCount = 0;
    state.downloadFile = tr("install.fileLoadingManifest");
    state.lastProgressPaint = Clock::time_point{};
    return true;
}

bool isHexDigest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// True when `p` lies strictly below `root` (both cleaned, letter case ignored).
bool insideRoot(const std::string& root, const std::string& p) {
    std::string prefix = root;
    if (prefix.empty() || !path::isSlash(prefix.back())) prefix += '\\';
    return p.size() > prefix.size() && equalFold(std::string_view(p).substr(0, prefix.size()), prefix);
}

// Every file verified by this run, as the next update check may trust it. A
// failure to write costs that check its speed, never its result.
void saveVerifiedRecord(const std::string& root, const std::vector<ManifestFile>& files,
                        const std::vector<std::optional<FileStamp>>& stamps) {
    std::vector<QuickCheckEntry> entries;
    for (size_t i = 0; i < files.size(); ++i)
        if (stamps[i]) entries.push_back({files[i].Path, *stamps[i], toLowerAscii(files[i].SHA256)});
    (void)saveQuickCheckRecord(root, std::move(entries));
}

// What the manifest asks of the client folder: every entry checked, and where
// each file is found, before anything is downloaded.
struct SyncPlan {
    std::string manifestURL;
    ClientManifest m;
    std::string root;      // the client folder, absolute where it can be made so
    std::string partRoot;  // the download folder inside it
    std::vector<std::string> mirrors;
    std::vector<ManifestFile> files;                  // the work list, each path once
    std::vector<std::vector<std::string>> urls;       // per file: its URL on each source
    std::vector<std::vector<std::string>> indexURLs;  // per file with a usable chunk index: on each source
    std::vector<std::vector<std::string>> blockURLs;  // per file, its block file on each source (or none)
    int64_t total = 0;                                // bytes of every file, saturated
    std::optional<size_t> wowEntry;                   // the root's Wow.exe among files
};

std::string targetOf(const SyncPlan& plan, const ManifestFile& f) { return path::join({plan.root, f.Path}); }
std::string partialOf(const SyncPlan& plan, const ManifestFile& f) {
    return path::join({plan.partRoot, f.Path + kPartialSuffix});
}

// How far the synchronisation has got, in the figures its progress shows.
struct SyncProgress {
    std::vector<bool> completed;  // per file: in place and verified
    // What each verified file was when it was read, for the quick-check record.
    std::vector<std::optional<FileStamp>> verifiedStamp;
    int64_t done = 0, total = 0, completedCount = 0, count = 0;
    int repairNeeded = 0;  // files the scan did not find in place
};

// The manifest the settings name, fetched and checked.
Error loadClientManifest(SyncPlan& plan, bool repair) {
    plan.manifestURL = std::string(trimSpace(cfgSnapshot().ClientManifestURL));
    if (plan.manifestURL.empty()) return newError("full-client manifest URL is not configured");
    setState(tr(repair ? "install.loadingManifestRepair" : "install.loadingManifest"));
    auto [m, merr] = fetchClientManifest(plan.manifestURL);
    if (merr) return merr;
    if (clientSyncTestHook) clientSyncTestHook("manifest fetched");
    plan.m = std::move(m);
    return {};
}

// The client folder, made when missing: the folder lock is keyed on the folder
// itself, so it must exist before the lock is taken.
Error makeClientRoot(SyncPlan& plan, const std::string& rootOverride) {
    std::string root(trimSpace(rootOverride));
    if (root.empty()) root = defaultClientRoot();
    if (auto [abs, aerr] = absPath(root); !aerr) root = abs;
    plan.root = root;
    if (Error e = makeDirs(root)) return wrapError("could not create client folder " + root + ": " + e.text(), e);
    return {};
}

// Plan: the work list. Every entry is checked before anything is downloaded.
Error planClientFiles(SyncPlan& plan) {
    const ClientManifest& m = plan.m;
    const std::string& root = plan.root;
    // Mirrors serve the files below the manifest's base URL; each must pass the
    // file URL rule. Without a base URL there is nothing to replace.
    // (The web-alias rule applies to a mirror's URL as to the entry's own.)
    auto [mirrors, mirr] = checkMirrorList(m.BaseURL, m.Mirrors, "client");
    if (mirr) return mirr;
    plan.mirrors = std::move(mirrors);

    const std::string manifestHost = parseUrl(plan.manifestURL).value.host;
    std::vector<ManifestFile>& files = plan.files;
    std::unordered_map<std::string, size_t> entryOf;  // folded path -> index in files
    int64_t& total = plan.total;
    for (const ManifestFile& f : m.Files) {
        if (skipClientMetadataPath(f.Path)) continue;
        auto [clean, perr] = validateClientRelativePath(f.Path);
        if (perr) return perr;
        auto [u, uerr] = parseUrl(f.URL);
        if (uerr || !equalFold(u.host, manifestHost))
            return newError("client file host must match manifest host: " + f.URL);
        if (!isHexDigest(f.SHA256)) return newError("invalid SHA-256 for " + f.Path);
        if (f.Size < 0) return newError("invalid file size for " + f.Path);
        if (!insideRoot(root, path::join({root, clean})))
            return newError("client path leaves the client folder: " + f.Path);
        // One file listed twice (Windows names ignore letter case): the same content is
        // fetched once; different contents would make every repair restore the other.
        if (auto [at, fresh] = entryOf.emplace(toLowerAscii(clean), files.size()); !fresh) {
            const ManifestFile& first = files[at->second];
            if (equalFold(first.SHA256, f.SHA256) && first.Size == f.Size) continue;
            return newError("client manifest lists " + f.Path + " twice with different contents");
        }
        files.push_back({clean, clientDownloadURL(f.URL, clean), f.SHA256, f.Size});
        std::vector<std::string>& index = plan.indexURLs.emplace_back();
        std::vector<std::string>& blocks = plan.blockURLs.emplace_back();
        if (auto [iu, ierr] = parseUrl(f.Chunks.URL); !f.Chunks.URL.empty() && !ierr && equalFold(iu.host, manifestHost)) {
            files.back().Chunks = f.Chunks;
            index.push_back(f.Chunks.URL);
            for (const std::string& mirror : plan.mirrors)
                index.push_back(mirrorFileURL(f.Chunks.URL, m.BaseURL, mirror));
            if (auto [bu, berr] = parseUrl(f.Chunks.BlocksURL);
                !f.Chunks.BlocksURL.empty() && !berr && equalFold(bu.host, manifestHost)) {
                blocks.push_back(f.Chunks.BlocksURL);
                for (const std::string& mirror : plan.mirrors)
                    blocks.push_back(mirrorFileURL(f.Chunks.BlocksURL, m.BaseURL, mirror));
            }
        }
        std::vector<std::string>& on = plan.urls.emplace_back(1, files.back().URL);
        for (const std::string& mirror : plan.mirrors) {
            std::string u = mirrorFileURL(f.URL, m.BaseURL, mirror);
            on.push_back(u.empty() ? u : clientDownloadURL(u, clean));
        }
        // Saturates: absurd sizes then fail the free-space check instead of wrapping around.
        total = f.Size > INT64_MAX - total ? INT64_MAX : total + f.Size;
    }
    if (total < 1) return newError("client manifest contains no downloadable data");

    plan.partRoot = path::join({root, kClientDownloadFolder});
    for (size_t i = 0; i < files.size(); ++i)
        if (equalFold(files[i].Path, "Wow.exe")) plan.wowEntry = i;
    return {};
}

std::string downloadingText(bool repair) { return tr(repair ? "install.repairDownloading" : "install.downloading"); }

// Scan: what is already in place, and whether the rest fits on the disk. A file
// is hashed only when its length already matches.
Error scanClientFiles(const SyncPlan& plan, bool repair, SyncProgress& p) {
    const std::vector<ManifestFile>& files = plan.files;
    p.completed.assign(files.size(), false);
    p.verifiedStamp.assign(files.size(), std::nullopt);
    p.total = plan.total;
    p.count = static_cast<int64_t>(files.size());
    setState(tr(repair ? "install.repairScan" : "install.scanning"));
    // Lengths and stamps come from one listing of each folder before the scan and
    // another after it, instead of three opens of every file (each a round trip to
    // the Wine server): a stamp is kept only for a file that did not change meanwhile.
    std::vector<std::string> targets;
    targets.reserve(files.size());
    for (const ManifestFile& f : files) targets.push_back(targetOf(plan, f));
    const std::vector<Result<FileStamp>> before = fileStamps(targets);
    std::vector<char> hashedGood(files.size(), 0);
    const bool parallel = readsInParallelWell(plan.root);
    auto presentAndVerified = [&](size_t i) {
        const ManifestFile& f = files[i];
        if (clientSyncTestHook) clientSyncTestHook("scanning");
        const auto& [stamp, serr] = before[i];
        if (serr || stamp.size != f.Size) return false;
        auto [digest, herr] = sha256File(targets[i], !parallel);
        if (herr || !equalFold(digest, f.SHA256)) return false;
        hashedGood[i] = 1;
        return true;
    };
    {
        CheckAhead ahead(files.size(), presentAndVerified, parallel);
        for (size_t i = 0; i < files.size(); ++i) {
            const ManifestFile& f = files[i];
            setClientProgress(tr("install.fileScanning", {f.Path}), p.done, p.total, static_cast<int64_t>(i), p.count, 0);
            if (Error e = haltError()) return e;
            if (ahead.result(i)) {
                p.completed[i] = true;
                p.done += f.Size;
                continue;
            }
            p.done += partialBytesHeld(partialOf(plan, f), f.Size, clientSplitThreshold);
        }
    }
    {
        std::vector<size_t> good;
        std::vector<std::string> again;
        for (size_t i = 0; i < files.size(); ++i)
            if (hashedGood[i]) good.push_back(i), again.push_back(targets[i]);
        const std::vector<Result<FileStamp>> after = fileStamps(again);
        for (size_t k = 0; k < good.size(); ++k)
            if (!after[k].err && after[k].value == before[good[k]].value) p.verifiedStamp[good[k]] = after[k].value;
    }
    for (bool c : p.completed) p.repairNeeded += !c;

    const int64_t remaining = p.total - p.done > 0 ? p.total - p.done : 0;
    if (auto [free, ferr] = freeDiskBytes(plan.root); !ferr && free < static_cast<uint64_t>(remaining))
        return newError("not enough free disk space in " + plan.root + ": need about " + formatBytes(remaining) +
                        " more, but only " + formatBytes(static_cast<int64_t>(free)) + " is available");

    setClientProgress(tr("install.filePreparing"), p.done, p.total, 0, p.count, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!p.completed[i]) continue;
        ++p.completedCount;
        setClientProgress(files[i].Path, p.done, p.total, p.completedCount, p.count, 0);
    }
    return {};
}

// Fetch, first part: a file present but wrong whose entry has a chunk index is
// rebuilt in the download folder from its own chunks plus the ranges it lacks,
// and moved into place; any failure leaves it to the whole download. A damaged
// file whose chunks all stand where they belong is mended where it stands
// instead: it is wrong already, a cut-off mend leaves it present and still
// wrong (the next run mends the rest), and only the damaged ranges are written.
void rebuildFromChunks(const SyncPlan& plan, bool repair, SyncProgress& p) {
    const std::vector<ManifestFile>& files = plan.files;
    bool announced = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const ManifestFile& f = files[i];
        if (haltError()) return;
        if (p.completed[i] || plan.indexURLs[i].empty() || plan.wowEntry == i || !fileExists(targetOf(plan, f)))
            continue;
        // A whole download under way resumes as it would without the index.
        if (partialBytesHeld(partialOf(plan, f), f.Size, clientSplitThreshold) > 0) continue;
        if (!announced) setState(downloadingText(repair));
        announced = true;
        const std::string built = path::join({plan.partRoot, f.Path + kChunkedSuffix});
        ChunkedFetch cf;
        cf.what = f.Path;
        cf.local = targetOf(plan, f);
        cf.dest = built;
        cf.mendInPlace = true;
        cf.size = f.Size;
        cf.sha256 = f.SHA256;
        cf.index = f.Chunks;
        cf.fileURLs = plan.urls[i];
        cf.indexURLs = plan.indexURLs[i];
        cf.blockURLs = plan.blockURLs[i];
        if (plan.m.Spread && !plan.mirrors.empty()) cf.first = spreadSource(f.Path, installSpreadValue(), plan.urls[i]);
        std::mutex progress;
        int64_t fetched = 0, spared = 0;
        std::string shown = tr("update.comparing", {f.Path});
        cf.comparing = [&] { setClientProgress(shown, p.done, p.total, p.completedCount, p.count, 0); };
        cf.downloading = [&] { shown = f.Path; };
        // What is not fetched leaves the total; every byte fetched counts as it arrives.
        cf.planned = [&](int64_t copyBytes) {
            std::lock_guard lock(progress);
            spared = copyBytes;
            p.total -= copyBytes;
            setClientProgress(shown, p.done, p.total, p.completedCount, p.count, 0);
        };
        cf.fetched = [&](int64_t bytes) {
            std::lock_guard lock(progress);
            fetched += bytes;
            p.done += bytes;
            if (spared == 0) p.total += bytes;  // the index, which was never part of the total
            setClientProgress(shown, p.done, p.total, p.completedCount, p.count, bytes);
        };
        (void)removePath(built);
        ChunkedOutcome outcome;
        Error e = fetchByChunks(cf, outcome);
        if (!e && !outcome.mended) {
            (void)removePath(targetOf(plan, f));
            e = renameReplace(built, targetOf(plan, f));
            if (e && errorCode(e) == ERROR_NOT_SAME_DEVICE) e = moveReplace(built, targetOf(plan, f));
        }
        if (e) {
            // The whole file follows: the bytes fetched for nothing stay counted.
            (void)removePath(built);
            p.total += spared + outcome.rangeBytes;
            continue;
        }
        if (clientSyncTestHook) clientSyncTestHook(("installed " + f.Path).c_str());
        if (auto [st, serr] = fileStamp(targetOf(plan, f)); !serr) p.verifiedStamp[i] = st;
        p.completed[i] = true;
        ++p.completedCount;
        setClientProgress(f.Path, p.done, p.total, p.completedCount, p.count, 0);
    }
}

// Fetch, the rest: every file still missing is downloaded, verified and moved
// into place. The source lists move into the run: nothing later needs them.
Error downloadMissingFiles(SyncPlan& plan, bool repair, SyncProgress& p) {
    const std::vector<ManifestFile>& files = plan.files;
    ClientFetch fetch;
    fetch.files = &files;
    for (size_t i = 0; i < files.size(); ++i)
        if (!p.completed[i]) fetch.pending.push_back(i);
    // The scan's text must not stay on while files arrive.
    if (!fetch.pending.empty()) setState(downloadingText(repair));
    fetch.halted = haltError;
    fetch.verifyingOnly = [repair](bool verifying) {
        setState(verifying ? tr("install.verifying") : downloadingText(repair));
    };
    // A spread manifest starts each file at a source of its own, so players share
    // the load among the manifest's host and its mirrors.
    if (plan.m.Spread && !plan.mirrors.empty()) {
        const uint64_t value = installSpreadValue();
        for (size_t i = 0; i < files.size(); ++i)
            fetch.firstSource.push_back(spreadSource(files[i].Path, value, plan.urls[i]));
    }
    fetch.urls = std::move(plan.urls);
    fetch.sources = 1 + plan.mirrors.size();
    fetch.connections = clientDownloadConnections > 0 ? clientDownloadConnections
                                                      : static_cast<int>(cfgSnapshot().DownloadConnections);
    fetch.stallTimeout = clientDownloadStallTimeout;
    fetch.splitThreshold = clientSplitThreshold;
    fetch.minPiece = clientMinPiece;
    fetch.partial = [&plan](const ManifestFile& f) { return partialOf(plan, f); };
    fetch.target = [&plan](const ManifestFile& f) { return targetOf(plan, f); };
    fetch.done = p.done;
    fetch.total = p.total;
    fetch.completedCount = p.completedCount;
    fetch.count = p.count;
    fetch.stamps = &p.verifiedStamp;
    fetch.installedHook = clientSyncTestHook;
    // The client counts as installed once Wow.exe is there, so it comes last:
    // a run cut off earlier leaves a folder that still offers the install.
    fetch.installLast = plan.wowEntry;
    if (Error e = fetchClientFiles(fetch)) {
        // Every download writing at that moment fails alike: the player needs to know where room is short.
        if (errorCode(e) == ERROR_DISK_FULL || errorCode(e) == ERROR_HANDLE_DISK_FULL)
            return wrapError("the disk that holds " + plan.root + " is full: " + e.text(), e);
        return e;
    }
    return {};
}

// Commit: with every file in place, the download folder goes, and the settings,
// the version record and the quick-check record name the client as it now is.
Error commitClient(const SyncPlan& plan, const SyncProgress& p, bool repair) {
    if (clientSyncTestHook) clientSyncTestHook("files in place");
    (void)removeAll(plan.partRoot);

    const std::string wow = path::join({plan.root, "Wow.exe"});
    if (!fileExists(wow)) return newError("client download completed but Wow.exe is missing from the manifest");
    {
        std::lock_guard lock(cfgLock);
        cfg.WowPath = wow;
        cfg.ClientInstallPath = plan.root;
    }
    if (Error e = saveConfig())
        return wrapError("client installed but launcher settings could not be saved: " + e.text(), e);
    if (clientSyncTestHook) clientSyncTestHook("settings saved");
    (void)writeClientVersionRecord(plan.root, {{"installedAt", nowRFC3339()}, {"manifestUrl", plan.manifestURL},
                                               {"version", plan.m.Version}});
    if (clientSyncTestHook) clientSyncTestHook("recorded");
    saveVerifiedRecord(plan.root, plan.files, p.verifiedStamp);

    setClientProgress(tr("install.fileReady"), p.total, p.total, p.count, p.count, 0);
    if (!repair)
        setState(tr("install.installed", {plan.m.Version}));
    else if (p.repairNeeded > 0)
        setState(trn("repair.complete", p.repairNeeded));
    else
        setState(tr("repair.noneNeeded"));
    return {};
}

}  // namespace

void haltClientSync(ClientHalt how) { haltRequest = int(how); }

Error syncFullClient(const std::string& rootOverride, const std::string& operation) {
    if (!claimClientOperation(operation)) return newError("another client operation is already running");
    haltRequest = int(ClientHalt::None);
    ClientClaim claim;
    if (clientSyncClaimedHook) clientSyncClaimedHook();
    const bool repair = operation == "repair";
    // An update cut off earlier is undone before anything else, server or not.
    if (Error e = recoverInterruptedUpdates()) return e;
    // The running game holds its files: nothing is downloaded that could not be put in place.
    if (std::string target(trimSpace(rootOverride)); gameRunningFrom(target.empty() ? defaultClientRoot() : target))
        return errGameRunning;

    SyncPlan plan;
    if (Error e = loadClientManifest(plan, repair)) return e;
    if (Error e = makeClientRoot(plan, rootOverride)) return e;
    // Another launcher process may be installing, repairing or updating this client.
    auto [folderLock, lerr] = lockClientFolder(plan.root);
    if (lerr) return lerr;
    if (!folderLock.held()) return newError("another client operation is already running");
    if (Error e = planClientFiles(plan)) return e;

    SyncProgress progress;
    if (Error e = scanClientFiles(plan, repair, progress)) return e;
    rebuildFromChunks(plan, repair, progress);
    if (Error e = haltError()) return e;
    if (Error e = downloadMissingFiles(plan, repair, progress)) return e;
    return commitClient(plan, progress, repair);
}

Error installFullClient() { return syncFullClient("", "install"); }

bool clientInstallInterrupted() {
    if (!getWowExecutable(false).err) return false;
    auto [info, err] = statPath(path::join({defaultClientRoot(), kClientDownloadFolder}));
    return !err && info.isDir;
}

Error repairFullClient() {
    auto [wow, err] = getWowExecutable(false);
    if (err) return newError("no installed client was found to repair; use Install Game Client first");
    return syncFullClient(path::dir(wow), "repair");
}

}  // namespace vdl
