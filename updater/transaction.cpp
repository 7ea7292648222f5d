#include "updater/transaction.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/launch.h"
#include "client/location.h"
#include "client/running.h"
#include "config/config.h"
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
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "updater/chunked.h"
#include "updater/failure.h"
#include "updater/files.h"
#include "updater/journal.h"
#include "updater/quickcheck.h"
#include "updater/spread.h"
#include "updater/version_record.h"

namespace vdl {

void (*updateTestHook)(std::string_view point) = nullptr;

namespace {

void hook(std::string_view point) {
    if (updateTestHook) updateTestHook(point);
}

// Clears updateBusy on every way out of a transaction that set it, then repaints.
struct BusyFlagOwner {
    BusyFlagOwner() = default;
    BusyFlagOwner(const BusyFlagOwner&) = delete;
    BusyFlagOwner& operator=(const BusyFlagOwner&) = delete;
    ~BusyFlagOwner() {
        {
            std::unique_lock lock(state.RWMutex);
            state.updateBusy = false;
        }
        postRepaint();
    }
};

// Removes the run folder, with the staged files and backups, when the transaction
// ends; its journal goes first, so that a folder left half-removed is never taken
// for an update to undo. A folder whose update could not be undone is kept.
struct RunFolderOwner {
    std::string path;
    bool keep = false;
    RunFolderOwner() = default;
    RunFolderOwner(const RunFolderOwner&) = delete;
    RunFolderOwner& operator=(const RunFolderOwner&) = delete;
    ~RunFolderOwner() {
        if (path.empty() || keep) return;
        if (Error e = removePath(path::join({path, std::string(kJournalName)})); e && !isNotExist(e)) return;
        (void)removeAll(path);
    }
};

std::atomic<bool> updateCancelled{false};

Error takeBusyFlag() {
    std::unique_lock lock(state.RWMutex);
    if (state.updateBusy) return newError("an update check is already running");
    // A full-client install or repair writes into the same folder.
    if (state.clientBusy) return newError("another client operation is already running");
    state.updateBusy = true;
    updateCancelled = false;
    return {};
}

bool isSha256Text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The text up to the first backslash, ignoring a leading one (such paths still
// land below the client root).
std::string firstElement(std::string_view rel) {
    while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
    return std::string(rel.substr(0, rel.find('\\')));
}

// Digits only, fitting in `out`.
bool parseDecimal(std::string_view s, uint64_t limit, uint64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool processRunning(DWORD pid) {
    HandleOwner h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Denied access means the process exists but belongs to someone else.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    return WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

// True when both files exist with the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
    auto [fa, ea] = openFile(a, OpenMode::Read);
    auto [fb, eb] = openFile(b, OpenMode::Read);
    if (ea || eb || fa.size().value != fb.size().value || fa.size().err || fb.size().err) return false;
    auto bufA = std::make_unique<char[]>(1 << 16), bufB = std::make_unique<char[]>(1 << 16);
    for (;;) {
        auto [na, ra] = fa.read(bufA.get(), 1 << 16);
        if (ra) return false;
        size_t got = 0;
        while (got < na) {  // reads may come back shorter than asked
            auto [nb, rb] = fb.read(bufB.get() + got, na - got);
            if (rb || nb == 0) return false;
            got += nb;
        }
        if (na == 0) return fb.read(bufB.get(), 1).value == 0;
        if (memcmp(bufA.get(), bufB.get(), na) != 0) return false;
    }
}

// Puts the client back as the journal found it, the last change first. Works from
// what is on disk, so the same steps undo a failed apply and one that was cut off
// at any point: an original whose backup is complete is copied back, with its
// time, unless the client file still holds it; a change whose backup never
// completed had not touched its file; a file the update added is removed.
// Every change is attempted; the first failure is returned.
Error undoChanges(const std::vector<JournalChange>& changes) {
    Error first;
    for (size_t i = changes.size(); i-- > 0;) {
        const JournalChange& c = changes[i];
        Error e;
        if (c.original) {
            if (!fileExists(c.backup) || sameContent(c.backup, c.target)) continue;
            // A restore onto a held file would fail after cutting it: leave it whole instead.
            e = copyFileDurably(c.backup, c.target, true);
            if (e) e = prefixError("could not restore " + c.rel + ": ", e);
        } else if (pathExists(c.target)) {
            e = removePath(c.target);
            if (e && isNotExist(e)) e = {};
            if (e) e = prefixError("could not remove " + c.rel + ": ", e);
        }
        if (e && !first) first = e;
    }
    return first;
}

// Writes the journal beside the backups and waits until it is on the disk; it
// appears under its name only once complete.
Error writeJournal(const std::string& runFolder, const Journal& j) {
    const std::string partial = path::join({runFolder, "journal.partial"});
    auto [f, err] = openFile(partial, OpenMode::WriteTruncate);
    if (err) return err;
    const std::string text = encodeJournal(j);
    Error e = f.writeAll(text.data(), text.size());
    if (!e) e = f.flush();
    Error c = f.close();
    if (e || c) return e ? e : c;
    return renameDurably(partial, path::join({runFolder, std::string(kJournalName)}));
}

// The original at `target` copied to `backup` with its time; on disk, and under
// the backup's name, only once complete.
Error takeBackup(const std::string& runFolder, const std::string& target, const std::string& backup) {
    const std::string partial = path::join({runFolder, "backup.partial"});
    if (Error e = copyFileDurably(target, partial, true)) return e;
    if (Error e = makeDirs(path::dir(backup))) return e;
    return renameDurably(partial, backup);
}

// Applies the changes in order. On a failure everything is undone before this
// returns; when the undo fails too, `run.keep` is set and the error names the
// run folder that holds the originals.
Error applyChanges(std::vector<JournalChange>& changes, const std::string& root, RunFolderOwner& run) {
    // Decided before the first change and kept in the journal. A path listed twice
    // shares the first entry's backup, which alone holds the original.
    std::vector<bool> backupShared(changes.size(), false);
    std::map<std::string, size_t> firstOf;
    for (size_t i = 0; i < changes.size(); ++i) {
        JournalChange& c = changes[i];
        auto [first, isNew] = firstOf.try_emplace(pathKey(c.target), i);
        if (isNew) {
            c.original = pathExists(c.target);
        } else {
            c.original = changes[first->second].original;
            c.backup = changes[first->second].backup;
            backupShared[i] = true;
        }
    }
    Journal journal{root, fileIdentity(root).value, changes};
    if (Error e = writeJournal(run.path, journal)) return prefixError("could not write the update journal: ", e);

    auto fail = [&](const Error& e) {
        Error u = undoChanges(changes);
        if (!u) return e;
        run.keep = true;
        return wrapError(e.text() + "; the update could not be undone, and the original files are kept in " +
                             run.path + ": " + u.text(),
                         e);
    };
    try {
        for (size_t i = 0; i < changes.size(); ++i) {
            const JournalChange& c = changes[i];
            hook("apply");
            // A file that vanished since the journal was written needs no backup.
            const bool exists = c.original && pathExists(c.target);
            if (exists && !backupShared[i]) {
                if (Error e = takeBackup(run.path, c.target, c.backup))
                    return fail(prefixError("could not back up " + c.rel + ": ", e));
                hook("backed-up");
            }
            if (!c.stage.empty()) {
                if (Error e = copyFileDurably(c.stage, c.target, false))
                    return fail(prefixError("could not install " + c.rel + "; close World of Warcraft and retry: ", e));
            } else if (exists) {
                Error e = removePath(c.target);
                if (e && !isNotExist(e))  // a file that vanished meanwhile needs nothing
                    return fail(prefixError("could not remove " + c.rel + "; close World of Warcraft and retry: ", e));
            }
        }
        hook("applied");
    } catch (...) {
        // An unexpected failure still leaves the client as it was.
        if (undoChanges(changes)) run.keep = true;
        throw;
    }
    // The update is complete once its journal is gone.
    if (Error e = removePath(path::join({run.path, std::string(kJournalName)}))) run.keep = true;
    return {};
}

// Rounded up, so the amount shown is never below what is needed.
std::string sizeText(uint64_t n) {
    constexpr uint64_t kMiB = 1 << 20;
    if (n < kMiB) return format("%llu KB", static_cast<unsigned long long>((n + 1023) / 1024));
    if (n < 1024 * kMiB) return format("%.1f MB", static_cast<double>(n) / kMiB);
    return format("%.2f GB", static_cast<double>(n) / (1024 * kMiB));
}

std::string volumeOf(const std::string& p) {
    wchar_t buf[MAX_PATH + 1];
    if (!GetVolumePathNameW(winPath(p).c_str(), buf, MAX_PATH + 1)) return {};
    std::string v = toUtf8(buf);
    if (startsWith(v, "\\\\?\\")) v.erase(0, 4);
    return v;
}

// The client's volume must hold the growth of every replaced file (each is cut
// and rewritten in place) and, when the work folder shares it, the backups.
Error checkFreeSpaceForApply(const std::string& root, const std::string& runFolder, const std::vector<JournalChange>& changes) {
    uint64_t growth = 0, backups = 0;
    for (const JournalChange& c : changes) {
        auto [old, oerr] = statPath(c.target);
        const uint64_t oldSize = !oerr && !old.isDir ? static_cast<uint64_t>(old.size) : 0;
        backups += oldSize;
        if (c.stage.empty()) continue;
        auto [staged, serr] = statPath(c.stage);
        if (!serr && static_cast<uint64_t>(staged.size) > oldSize) growth += static_cast<uint64_t>(staged.size) - oldSize;
    }
    const std::string volume = volumeOf(root);
    uint64_t need = growth;
    if (!volume.empty() && equalFold(volume, volumeOf(runFolder))) need += backups;
    auto [free, ferr] = freeDiskBytes(root);
    if (ferr || free >= need) return {};  // an unknown amount is left to the copies themselves
    return markedAs(newError("not enough free disk space in " + root + ": need about " + sizeText(need - free) +
                             " more, but only " + sizeText(free) + " is available"),
                    errThisComputer);
}

// The file's URL on each source: its own, then each mirror's (empty where the
// file does not lie below the base URL, or would leave the manifest's host
// while the signature is unverified: an unsigned manifest still sends every
// download to that host alone).
std::vector<std::string> updateFileURLs(const ManifestFile& f, const Manifest& m, const std::vector<std::string>& mirrors,
                                        const std::string& manifestHost) {
    std::vector<std::string> urls{f.URL};
    for (const std::string& mirror : mirrors) {
        std::string u = mirrorFileURL(f.URL, m.BaseURL, mirror);
        auto [parsed, perr] = parseUrl(u);
        if (u.empty() || perr || (!m.SignatureVerified && !equalFold(parsed.host, manifestHost))) u.clear();
        urls.push_back(std::move(u));
    }
    return urls;
}

// Downloads and verifies one update file into `stage`, from the first of its
// sources that serves it whole and right; a source that failed goes to the back
// of `order` for the rest of the update. With one source the errors are those
// of the single download.
Error stageUpdateFile(const ManifestFile& f, const std::string& stage, const std::vector<std::string>& urls,
                      SourceOrder& order, std::optional<size_t> first) {
    const bool canFailOver = std::count_if(urls.begin(), urls.end(), [](const std::string& u) { return !u.empty(); }) > 1;
    std::vector<bool> tried(urls.size(), false);
    Error last;
    size_t source = 0;
    while (order.pick(urls, tried, source, first)) {
        tried[source] = true;
        DownloadFileControl control;
        control.sizeGiven = f.SizeGiven;
        if (canFailOver) control.stallTimeout = updateMirrorStallTimeout;
        bool serverFault = false;
        if (Error e = downloadFile(urls[source], stage, f.Size, control)) {
            last = prefixError(f.Path + ": ", e);
            serverFault = control.serverFault;
        } else {
            auto [got, herr] = hashFile(stage);
            if (herr) return herr;
            if (equalFold(got, f.SHA256)) return {};
            last = markedAs(newError("SHA-256 verification failed for " + f.Path), errRefusedByRules);
            serverFault = true;
        }
        if (!canFailOver || !serverFault) return last;
        order.demote(source);
    }
    return last;
}

// Builds the staged file from the client's own copy plus the ranges it lacks,
// when the entry names a chunk index on the manifest's host and the client holds
// a file at its path. False leaves the whole download to the caller.
bool stageByChunks(const ManifestFile& f, const Manifest& m, const std::vector<std::string>& mirrors,
                   const std::string& manifestHost, const std::string& root, const std::string& stage,
                   const std::vector<std::string>& urls, std::optional<size_t> first, const std::string& action) {
    if (f.Chunks.URL.empty()) return false;
    const std::string local = path::join({root, f.Path});
    if (!fileExists(local)) return false;
    auto [u, uerr] = parseUrl(f.Chunks.URL);
    if (uerr || !equalFold(u.host, manifestHost)) return false;
    ManifestFile index = f;
    index.URL = f.Chunks.URL;
    ChunkedFetch fetch;
    fetch.what = f.Path;
    fetch.local = local;
    fetch.dest = stage;
    fetch.size = f.Size;
    fetch.sha256 = f.SHA256;
    fetch.index = f.Chunks;
    fetch.fileURLs = urls;
    fetch.indexURLs = updateFileURLs(index, m, mirrors, manifestHost);
    if (auto [b, berr] = parseUrl(f.Chunks.BlocksURL); !f.Chunks.BlocksURL.empty() && !berr && equalFold(b.host, manifestHost)) {
        ManifestFile blocks = f;
        blocks.URL = f.Chunks.BlocksURL;
        fetch.blockURLs = updateFileURLs(blocks, m, mirrors, manifestHost);
    }
    fetch.first = first.value_or(0);
    fetch.comparing = [&] { setState(tr("update.comparing", {f.Path})); };
    fetch.downloading = [&] { setState(action); };
    ChunkedOutcome outcome;
    Error e = fetchByChunks(fetch, outcome);
    setState(action);
    if (e) (void)removePath(stage);
    return !e;
}

}  // namespace

std::chrono::milliseconds updateMirrorStallTimeout = kUpdateMirrorStallTimeout;

Result<uint64_t> freeDiskBytes(const std::string& p) {
    ULARGE_INTEGER available{}, totalBytes{}, totalFree{};
    if (!GetDiskFreeSpaceExW(utf16ptr(p), &available, &totalBytes, &totalFree))
        return {0, winError("free disk space of " + p, GetLastError())};
    return {available.QuadPart, {}};
}

namespace {

// Undoes the update whose journal was left in `run`. A journal for a client folder
// that is not there now (another drive, a folder made anew since) is kept for when
// it returns, and so is one whose client another launcher is working on.
Error recoverRun(const std::string& run) {
    const std::string journalPath = path::join({run, std::string(kJournalName)});
    auto [bytes, rerr] = readFile(journalPath);
    auto [j, derr] = rerr ? Result<Journal>{{}, rerr} : decodeJournal(bytes);
    if (derr)
        return wrapError("the journal of an interrupted update could not be read; its files are kept in " + run + ": " +
                             derr.text(),
                         derr);
    // The file ID alone decides: a folder made anew at that path has another one,
    // while the volume serial number Wine reports changes with its drive letters.
    auto fileIdPart = [](const std::string& identity) { return identity.substr(identity.find('-') + 1); };
    auto [id, ierr] = fileIdentity(j.root);
    if (ierr || (!j.rootIdentity.empty() && fileIdPart(id) != fileIdPart(j.rootIdentity))) return {};
    auto [lock, lerr] = lockClientFolder(j.root);
    if (lerr || !lock.held()) return {};
    if (!pathExists(journalPath)) return {};  // another launcher finished it meanwhile
    setState(tr("update.undoing"));
    if (Error u = undoChanges(j.changes))
        return wrapError("an interrupted update of " + j.root +
                             " could not be undone; the original files are kept in " + run + ": " + u.text(),
                         u);
    if (Error e = removePath(journalPath); e && !isNotExist(e))
        return wrapError("an interrupted update was undone, but its journal in " + run + " could not be removed: " +
                             e.text(),
                         e);
    (void)removeAll(run);
    return {};
}

}  // namespace

Error recoverInterruptedUpdates() {
    const std::string base = updaterWorkBase();
    auto [entries, err] = readDir(base);
    if (err) return {};
    Error first;
    for (const auto& e : entries) {
        if (!e.isDir || !startsWith(e.name, "run-")) continue;
        const std::string run = path::join({base, e.name});
        if (pathExists(path::join({run, std::string(kJournalName)}))) {
            // Only a launcher that holds the client's lock can be applying it, so the
            // lock, not the process id (which Windows reuses), decides.
            if (Error r = recoverRun(run); r && !first) first = r;
            continue;
        }
        // Without a journal nothing in the client was touched: the folder of an
        // ended launcher is only leftovers.
        std::string_view rest = std::string_view(e.name).substr(4);
        size_t dash = rest.find('-');
        uint64_t pid = 0, ns = 0;
        if (dash == std::string_view::npos || !parseDecimal(rest.substr(0, dash), UINT32_MAX, pid) ||
            !parseDecimal(rest.substr(dash + 1), UINT64_MAX, ns))
            continue;
        if (processRunning(static_cast<DWORD>(pid))) continue;
        (void)removeAll(run);
    }
    return first;
}

Error probeClientWriteAccess(const std::string& root, const std::vector<ManifestFile>& needed,
                             const std::vector<std::string>& deletes) {
    std::set<std::string> folders;
    auto add = [&](const std::string& p) {
        std::string rel = path::clean(p);
        while (!rel.empty() && rel.front() == '\\') rel.erase(0, 1);
        std::string first = firstElement(rel);
        // A single name is a file directly in the client root.
        folders.insert(first.size() == rel.size() ? root : path::join({root, first}));
    };
    for (const auto& f : needed) add(f.Path);
    for (const auto& d : deletes) add(d);
    for (const auto& folder : folders) {
        Error e = makeDirs(folder);
        std::string test;
        if (!e) {
            test = path::join({folder, format(".vdl-write-test-%lld.tmp", static_cast<long long>(unixNanos()))});
            e = writeFile(test, "Vendral updater write test");
        }
        if (e)
            return wrapError("Windows is blocking writes to " + folder +
                                 ". Move the WoW client to a writable folder such as C:\\Games\\Vendral and retry: " +
                                 e.text(),
                             e);
        (void)removePath(test);
    }
    return {};
}

namespace {

// What the check found: the manifest, and what the client lacks of it. Nothing in
// the client folder is written while it is made.
struct UpdatePlan {
    std::string root;
    std::string manifestURL;
    Manifest m;
    std::string manifestHost;
    std::vector<std::string> rels;  // each entry's cleaned path, in manifest order
    std::vector<std::string> mirrors;
    QuickCheckIndex quick;  // what the last verification left
    // Per entry, what this check saw of its file, for the next record; each slot
    // written by one check.
    std::vector<std::optional<QuickCheckEntry>> seen;
    bool hashed = false;               // the record did not vouch for every file: the rest were hashed
    std::vector<ManifestFile> needed;  // entries whose file is missing or differs, by cleaned path
    std::vector<std::string> deletes;  // removals whose file is present
};

// Check, first part: the manifest fetched and verified, then every entry checked
// before any file is hashed (hashing has no effect but time).
Error checkManifest(UpdatePlan& plan, Manifest* fetched) {
    {
        std::lock_guard lock(cfgLock);
        plan.manifestURL = cfg.UpdateManifestURL;
    }
    setState(tr("update.checking"));
    auto [m, ferr] = fetchManifest(plan.manifestURL);
    if (ferr) return ferr;
    if (fetched) *fetched = m;
    plan.m = std::move(m);
    plan.manifestHost = parseUrl(trimSpace(plan.manifestURL)).value.host;

    for (const auto& f : plan.m.Files) {
        auto [u, uerr] = parseUrl(f.URL);
        if (uerr || !equalFold(u.host, plan.manifestHost))
            return markedAs(newError("update file host must match manifest host: " + f.URL), errRefusedByRules);
        auto [rel, perr] = validateRelativeUpdatePath(f.Path);
        if (perr) return markedAs(perr, errRefusedByRules);
        if (!isSha256Text(f.SHA256))
            return markedAs(newError("invalid SHA-256 for " + path::fromSlash(f.Path)), errRefusedByRules);
        plan.rels.push_back(rel);
    }
    auto [mirrors, mirr] = checkMirrorList(plan.m.BaseURL, plan.m.Mirrors, "update");
    if (mirr) return mirr;
    plan.mirrors = std::move(mirrors);
    return {};
}

// Check, second part: which files differ from the manifest, and which removals
// have a file to remove. A file that the last verification saw, unchanged since,
// is not read again: the trusted ones are settled here on this thread, and only
// the rest is hashed.
Error checkClientFiles(UpdatePlan& plan) {
    const std::string& root = plan.root;
    const std::vector<std::string>& rels = plan.rels;
    const Manifest& m = plan.m;
    plan.quick = QuickCheckIndex(loadQuickCheckRecord(root));
    plan.seen.resize(rels.size());
    std::vector<char> settled(rels.size(), 0), settledCurrent(rels.size(), 0);
    std::vector<size_t> toHash;
    std::vector<std::string> paths;
    for (const auto& rel : rels) paths.push_back(path::join({root, rel}));
    const std::vector<Result<FileStamp>> stamps = fileStamps(paths);  // a folder at a time
    for (size_t i = 0; i < rels.size(); ++i) {
        if (const auto& [now, serr] = stamps[i]; !serr)
            if (const QuickCheckEntry* e = plan.quick.trusted(rels[i], now)) {
                plan.seen[i] = *e;
                settled[i] = 1;
                settledCurrent[i] = equalFold(e->sha256, m.Files[i].SHA256);
                continue;
            }
        toHash.push_back(i);
    }
    plan.hashed = !toHash.empty();
    // The stamps read above serve as each file's stamp before it is hashed; another
    // listing after the hashing keeps those of the files that did not change meanwhile.
    std::vector<std::string> digests(rels.size());
    const bool parallel = !toHash.empty() && readsInParallelWell(root);
    auto current = [&](size_t k) {
        const size_t i = toHash[k];
        hook("hashing");
        auto [digest, herr] = sha256File(paths[i], !parallel);
        if (herr) return false;
        digests[i] = std::move(digest);
        return equalFold(digests[i], m.Files[i].SHA256);
    };
    {
        CheckAhead ahead(toHash.size(), current, parallel);
        for (size_t i = 0, k = 0; i < rels.size(); ++i) {
            if (settled[i] ? settledCurrent[i] : ahead.result(k++)) continue;
            ManifestFile n = m.Files[i];
            n.Path = rels[i];
            plan.needed.push_back(std::move(n));
        }
    }
    if (!toHash.empty()) {
        std::vector<std::string> again;
        for (size_t i : toHash) again.push_back(paths[i]);
        const std::vector<Result<FileStamp>> after = fileStamps(again);
        for (size_t k = 0; k < toHash.size(); ++k) {
            const size_t i = toHash[k];
            if (!digests[i].empty() && !after[k].err && !stamps[i].err && after[k].value == stamps[i].value)
                plan.seen[i] = QuickCheckEntry{rels[i], after[k].value, digests[i]};
        }
    }
    for (const auto& d : m.Delete) {
        auto [rel, perr] = validateRelativeUpdatePath(d);
        if (perr) return perr;
        if (pathExists(path::join({root, rel}))) plan.deletes.push_back(rel);
    }
    return {};
}

// The record written after the check: what it saw now, and the rest of the old one.
void saveQuickCheck(UpdatePlan& plan, const std::vector<std::string>& removed) {
    std::unordered_map<std::string, QuickCheckEntry> latest;  // a path listed twice: its last entry
    for (auto& e : plan.seen)
        if (e) latest[quickCheckKey(e->rel)] = std::move(*e);
    std::unordered_set<std::string> replaced;
    for (const auto& d : removed) replaced.insert(quickCheckKey(d));
    for (const auto& [key, e] : latest) replaced.insert(key);
    std::vector<QuickCheckEntry> entries = plan.quick.carriedOver(replaced);
    for (auto& [key, e] : latest) entries.push_back(std::move(e));
    // Only a cost to the next check when it fails: it then hashes as before.
    (void)saveQuickCheckRecord(plan.root, std::move(entries));
}

// Record, when there is nothing to change.
void recordUpToDate(UpdatePlan& plan, bool showNoUpdate) {
    // A record that vouched for every file already says all there is to say.
    if (plan.hashed || !plan.quick.record) saveQuickCheck(plan, {});
    setState(tr("update.upToDate", {plan.m.Version}));
    if (showNoUpdate)
        msgBox(mainHWND.load(), tr("update.upToDateBox", {plan.m.Version}), tr("update.title"), MB_ICONINFORMATION);
}

// Stage: every needed file downloaded and verified into the run folder, and the
// changes the apply will make, removals last.
Error stageUpdate(const UpdatePlan& plan, RunFolderOwner& run, std::vector<JournalChange>& changes) {
    const std::string& root = plan.root;
    const Manifest& m = plan.m;
    const std::vector<std::string>& mirrors = plan.mirrors;
    run.path = path::join(
        {updaterWorkBase(), format("run-%u-%lld", processId(), static_cast<long long>(unixNanos()))});
    std::string staging = path::join({run.path, "staging"});
    std::string backup = path::join({run.path, "backup"});
    if (Error e = makeDirs(staging)) return prefixError("could not create updater staging folder: ", e);

    changes.reserve(plan.needed.size() + plan.deletes.size());
    SourceOrder order(1 + mirrors.size());
    // A spread manifest starts each file at a source of its own among those its
    // URL rule allows.
    const uint64_t spreadValue = m.Spread && !mirrors.empty() ? installSpreadValue() : 0;
    for (size_t i = 0; i < plan.needed.size(); ++i) {
        if (updateCancelled) return errUpdateCancelled;
        const ManifestFile& f = plan.needed[i];
        const std::string action =
            tr("update.downloading", {std::to_string(i + 1), std::to_string(plan.needed.size()), f.Path});
        setState(action);
        std::string stage = path::join({staging, f.Path});
        const std::vector<std::string> urls = updateFileURLs(f, m, mirrors, plan.manifestHost);
        std::optional<size_t> first;
        if (m.Spread && !mirrors.empty()) first = spreadSource(f.Path, spreadValue, urls);
        if (!stageByChunks(f, m, mirrors, plan.manifestHost, root, stage, urls, first, action))
            if (Error e = stageUpdateFile(f, stage, urls, order, first)) return e;
        changes.push_back({f.Path, path::join({root, f.Path}), stage, path::join({backup, f.Path}), false});
    }
    for (const auto& d : plan.deletes)
        changes.push_back({d, path::join({root, d}), "", path::join({backup, d}), false});
    return {};
}

// Apply: the journaled changes, once the disk is known to hold them (a disk that
// fills half-way would leave the client to the rollback).
Error applyUpdate(const UpdatePlan& plan, RunFolderOwner& run, std::vector<JournalChange>& changes,
                  UpdateOutcome& out) {
    if (Error e = checkFreeSpaceForApply(plan.root, run.path, changes)) return e;
    if (Error e = applyChanges(changes, plan.root, run)) {
        out.clientUncertain = run.keep;
        return e;
    }
    return {};
}

// Record, after the apply: the installed files hold the verified staged bytes, so
// their stamps are taken at once for the quick-check record; then the cache, the
// version record and the state.
void recordUpdate(UpdatePlan& plan, const std::string& wow) {
    std::unordered_map<std::string, size_t> slotOf;
    for (size_t i = 0; i < plan.rels.size(); ++i) slotOf[quickCheckKey(plan.rels[i])] = i;
    StampTaker stamper;
    for (const auto& f : plan.needed) {
        size_t i = slotOf[quickCheckKey(f.Path)];
        auto [st, serr] = stamper.take(path::join({plan.root, f.Path}));
        if (serr)
            plan.seen[i].reset();
        else
            plan.seen[i] = QuickCheckEntry{f.Path, st, toLowerAscii(f.SHA256)};
    }
    saveQuickCheck(plan, plan.deletes);

    if (plan.m.ClearCache) (void)clearCache(wow);
    // The record is informational: failing to write it does not fail the update.
    (void)writeClientVersionRecord(
        plan.root, {{"version", plan.m.Version}, {"updatedAt", nowRFC3339()}, {"manifestUrl", plan.manifestURL}});
    hook("recorded");
    setState(tr("update.complete", {plan.m.Version}));
}

}  // namespace

const Error errUpdateCancelled = newError("the update was cancelled");

void cancelUpdate() { updateCancelled = true; }

Error checkAndApplyUpdates(const std::string& wow, bool showNoUpdate, Manifest* fetched, UpdateOutcome* outcome) {
    UpdateOutcome ignored;
    UpdateOutcome& out = outcome ? *outcome : ignored;
    out = {};
    if (Error e = takeBusyFlag()) {
        out.notStarted = true;
        return e;
    }
    BusyFlagOwner busy;
    hook("start");
    // An update cut off earlier is undone before anything else, server or not.
    if (Error e = recoverInterruptedUpdates()) {
        out.clientUncertain = true;
        return e;
    }

    if (trimSpace(wow).empty()) return newError("Wow.exe is not configured");
    UpdatePlan plan;
    plan.root = path::dir(wow);
    // Another launcher process may be installing, repairing or updating this client.
    auto [folderLock, lerr] = lockClientFolder(plan.root);
    if (lerr || !folderLock.held()) out.notStarted = true;
    if (lerr) return lerr;
    if (!folderLock.held()) return newError("another client operation is already running");

    if (Error e = checkManifest(plan, fetched)) return e;
    if (Error e = checkClientFiles(plan)) return e;
    if (plan.needed.empty() && plan.deletes.empty()) {
        recordUpToDate(plan, showNoUpdate);
        return {};
    }

    // The running game holds its files: nothing is fetched that could not be applied.
    if (gameRunningFrom(plan.root)) return errGameRunning;
    if (Error e = probeClientWriteAccess(plan.root, plan.needed, plan.deletes)) return e;
    RunFolderOwner run;
    std::vector<JournalChange> changes;
    if (Error e = stageUpdate(plan, run, changes)) return e;
    // The last chance to cancel: from here the journal puts back whatever goes wrong.
    if (updateCancelled) return errUpdateCancelled;
    if (Error e = applyUpdate(plan, run, changes, out)) return e;
    recordUpdate(plan, wow);
    return {};
}

}  // namespace vdl
