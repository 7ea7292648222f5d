#include "updater/transaction.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "client/launch.h"
#include "client/location.h"
#include "config/config.h"
#include "platform/checkahead.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/url.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "updater/files.h"
#include "updater/quickcheck.h"
#include "updater/version_record.h"

namespace vdl {

void (*updateTestHook)(std::string_view point) = nullptr;

namespace {

void hook(std::string_view point) {
    if (updateTestHook) updateTestHook(point);
}

// One planned modification of the client folder.
struct change {
    std::string rel;
    std::string target;
    std::string stage;  // empty for a removal
    std::string backup;
    bool hadOriginal = false;
    bool installed = false;
};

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

// Removes the run folder, with the staged files and backups, when the transaction ends.
struct RunFolderOwner {
    std::string path;
    RunFolderOwner() = default;
    RunFolderOwner(const RunFolderOwner&) = delete;
    RunFolderOwner& operator=(const RunFolderOwner&) = delete;
    ~RunFolderOwner() {
        if (!path.empty()) (void)removeAll(path);
    }
};

Error takeBusyFlag() {
    std::unique_lock lock(state.RWMutex);
    if (state.updateBusy) return newError("an update check is already running");
    // A full-client install or repair writes into the same folder.
    if (state.clientBusy) return newError("another client operation is already running");
    state.updateBusy = true;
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

// Puts the client back as it was: first the change that failed half-way, then
// every applied change from the last to the first. Errors are ignored.
void rollback(std::vector<change>& changes, size_t failed, bool installFailed) {
    if (installFailed) {
        change& c = changes[failed];
        if (c.hadOriginal)
            (void)copyFile(c.backup, c.target);
        else
            (void)removePath(c.target);
    }
    for (size_t i = failed; i-- > 0;) {
        change& c = changes[i];
        if (c.hadOriginal)
            (void)copyFile(c.backup, c.target);
        else if (c.installed)
            (void)removePath(c.target);
    }
}

// Applies the changes in order; on a failure the rollback has run when this returns.
Error applyChanges(std::vector<change>& changes) {
    size_t i = 0;
    bool installing = false;
    // Targets already backed up, by the key under which Windows names the same file.
    std::map<std::string, size_t> backedUp;
    try {
        for (; i < changes.size(); ++i) {
            change& c = changes[i];
            hook("apply");
            bool exists = pathExists(c.target);
            auto [first, isNew] = backedUp.try_emplace(pathKey(c.target), i);
            if (!isNew) {
                // A path listed twice: the first backup holds the original, which the
                // rollback must put back, so it is never overwritten with new content.
                c.hadOriginal = changes[first->second].hadOriginal;
                c.backup = changes[first->second].backup;
            } else if (exists) {
                c.hadOriginal = true;
                if (Error e = copyFile(c.target, c.backup)) {
                    rollback(changes, i, false);
                    return prefixError("could not back up " + c.rel + ": ", e);
                }
            }
            if (!c.stage.empty()) {
                installing = true;
                if (Error e = copyFile(c.stage, c.target)) {
                    rollback(changes, i, true);
                    return prefixError("could not install " + c.rel + "; close World of Warcraft and retry: ", e);
                }
                installing = false;
                c.installed = true;
            } else if (exists) {
                Error e = removePath(c.target);
                if (e && !isNotExist(e)) {  // a file that vanished meanwhile needs nothing
                    rollback(changes, i, false);
                    return prefixError("could not remove " + c.rel + "; close World of Warcraft and retry: ", e);
                }
            }
        }
    } catch (...) {
        // An unexpected failure still leaves the client as it was.
        if (i < changes.size()) rollback(changes, i, installing);
        throw;
    }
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
Error checkFreeSpaceForApply(const std::string& root, const std::string& runFolder, const std::vector<change>& changes) {
    uint64_t growth = 0, backups = 0;
    for (const change& c : changes) {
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
    return newError("not enough free disk space in " + root + ": need about " + sizeText(need - free) +
                    " more, but only " + sizeText(free) + " is available");
}

}  // namespace

Result<uint64_t> freeDiskBytes(const std::string& p) {
    ULARGE_INTEGER available{}, totalBytes{}, totalFree{};
    if (!GetDiskFreeSpaceExW(utf16ptr(p), &available, &totalBytes, &totalFree))
        return {0, winError("free disk space of " + p, GetLastError())};
    return {available.QuadPart, {}};
}

void removeStaleRunFolders() {
    std::string base = updaterWorkBase();
    auto [entries, err] = readDir(base);
    if (err) return;
    for (const auto& e : entries) {
        if (!e.isDir || !startsWith(e.name, "run-")) continue;
        std::string_view rest = std::string_view(e.name).substr(4);
        size_t dash = rest.find('-');
        uint64_t pid = 0, ns = 0;
        if (dash == std::string_view::npos || !parseDecimal(rest.substr(0, dash), UINT32_MAX, pid) ||
            !parseDecimal(rest.substr(dash + 1), UINT64_MAX, ns))
            continue;
        if (processRunning(static_cast<DWORD>(pid))) continue;
        (void)removeAll(path::join({base, e.name}));
    }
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

Error checkAndApplyUpdates(const std::string& wow, bool showNoUpdate) {
    if (Error e = takeBusyFlag()) return e;
    BusyFlagOwner busy;
    hook("start");
    // Leftovers of transactions whose launcher died half-way.
    removeStaleRunFolders();

    if (trimSpace(wow).empty()) return newError("Wow.exe is not configured");
    std::string root = path::dir(wow);
    // Another launcher process may be installing, repairing or updating this client.
    auto [folderLock, lerr] = lockClientFolder(root);
    if (lerr) return lerr;
    if (!folderLock.held()) return newError("another client operation is already running");
    std::string manifestURL;
    {
        std::lock_guard lock(cfgLock);
        manifestURL = cfg.UpdateManifestURL;
    }

    setState("Checking for Vendral client updates...");
    auto [m, ferr] = fetchManifest(manifestURL);
    if (ferr) return ferr;
    std::string manifestHost = parseUrl(trimSpace(manifestURL)).value.host;

    // Planning: nothing in the client folder is written here.
    // Every entry is checked before any file is hashed: hashing has no effect but time.
    std::vector<std::string> rels;
    for (const auto& f : m.Files) {
        auto [u, uerr] = parseUrl(f.URL);
        if (uerr || !equalFold(u.host, manifestHost))
            return newError("update file host must match manifest host: " + f.URL);
        auto [rel, perr] = validateRelativeUpdatePath(f.Path);
        if (perr) return perr;
        if (!isSha256Text(f.SHA256)) return newError("invalid SHA-256 for " + path::fromSlash(f.Path));
        rels.push_back(rel);
    }
    // A file that the last verification saw, unchanged since, is not read again.
    // The trusted ones are settled here on this thread: only the rest is hashed.
    const QuickCheckIndex quick(loadQuickCheckRecord(root));
    std::vector<std::optional<QuickCheckEntry>> seen(rels.size());  // each slot written by one check
    std::vector<char> settled(rels.size(), 0), settledCurrent(rels.size(), 0);
    std::vector<size_t> toHash;
    for (size_t i = 0; i < rels.size(); ++i) {
        if (auto [now, serr] = fileStamp(path::join({root, rels[i]})); !serr)
            if (const QuickCheckEntry* e = quick.trusted(rels[i], now)) {
                seen[i] = *e;
                settled[i] = 1;
                settledCurrent[i] = equalFold(e->sha256, m.Files[i].SHA256);
                continue;
            }
        toHash.push_back(i);
    }
    auto current = [&](size_t k) {
        const size_t i = toHash[k];
        auto [have, herr] = hashFileStamped(path::join({root, rels[i]}));
        if (herr) return false;
        if (have.stamp) seen[i] = QuickCheckEntry{rels[i], *have.stamp, have.sha256};
        return equalFold(have.sha256, m.Files[i].SHA256);
    };
    // The record written after the check: what it saw now, and the rest of the old one.
    auto saveRecord = [&](const std::vector<std::string>& removed) {
        std::unordered_map<std::string, QuickCheckEntry> latest;  // a path listed twice: its last entry
        for (auto& e : seen)
            if (e) latest[quickCheckKey(e->rel)] = std::move(*e);
        std::unordered_set<std::string> replaced;
        for (const auto& d : removed) replaced.insert(quickCheckKey(d));
        for (const auto& [key, e] : latest) replaced.insert(key);
        std::vector<QuickCheckEntry> entries = quick.carriedOver(replaced);
        for (auto& [key, e] : latest) entries.push_back(std::move(e));
        // Only a cost to the next check when it fails: it then hashes as before.
        (void)saveQuickCheckRecord(root, std::move(entries));
    };
    std::vector<ManifestFile> needed;
    CheckAhead ahead(toHash.size(), current, !toHash.empty() && readsInParallelWell(root));
    for (size_t i = 0, k = 0; i < rels.size(); ++i) {
        if (settled[i] ? settledCurrent[i] : ahead.result(k++)) continue;
        ManifestFile n = m.Files[i];
        n.Path = rels[i];
        needed.push_back(std::move(n));
    }
    std::vector<std::string> deletes;
    for (const auto& d : m.Delete) {
        auto [rel, perr] = validateRelativeUpdatePath(d);
        if (perr) return perr;
        if (pathExists(path::join({root, rel}))) deletes.push_back(rel);
    }

    if (needed.empty() && deletes.empty()) {
        // A record that vouched for every file already says all there is to say.
        if (!toHash.empty() || !quick.record) saveRecord({});
        setState("Client is up to date - " + m.Version + ".");
        if (showNoUpdate)
            msgBox(mainHWND.load(), "Your Vendral client is up to date.\n\nVersion: " + m.Version, "Vendral Updater",
                   MB_ICONINFORMATION);
        return {};
    }

    // A link or junction inside the client folder would carry a write outside it.
    for (const auto& f : needed)
        if (std::string link = linkBelowRoot(root, f.Path, false); !link.empty()) return refuseLinkWrite(link);
    for (const auto& d : deletes)
        if (std::string link = linkBelowRoot(root, d, false); !link.empty()) return refuseLinkWrite(link);

    if (Error e = probeClientWriteAccess(root, needed, deletes)) return e;

    RunFolderOwner run;
    run.path = path::join(
        {updaterWorkBase(), format("run-%u-%lld", processId(), static_cast<long long>(unixNanos()))});
    std::string staging = path::join({run.path, "staging"});
    std::string backup = path::join({run.path, "backup"});
    if (Error e = makeDirs(staging)) return prefixError("could not create updater staging folder: ", e);

    std::vector<change> changes;
    changes.reserve(needed.size() + deletes.size());
    for (size_t i = 0; i < needed.size(); ++i) {
        const ManifestFile& f = needed[i];
        setState(format("Downloading update %d of %d: %s", static_cast<int>(i + 1), static_cast<int>(needed.size()),
                        f.Path.c_str()));
        std::string stage = path::join({staging, f.Path});
        if (Error e = downloadFile(f.URL, stage, f.Size)) return prefixError(f.Path + ": ", e);
        auto [got, herr] = hashFile(stage);
        if (herr) return herr;
        if (!equalFold(got, f.SHA256)) return newError("SHA-256 verification failed for " + f.Path);
        changes.push_back({f.Path, path::join({root, f.Path}), stage, path::join({backup, f.Path})});
    }
    for (const auto& d : deletes) changes.push_back({d, path::join({root, d}), "", path::join({backup, d})});

    // A disk that fills half-way would leave the client to the rollback.
    if (Error e = checkFreeSpaceForApply(root, run.path, changes)) return e;
    if (Error e = applyChanges(changes)) return e;
    // The installed files hold the verified staged bytes; the stamp is taken at once.
    std::unordered_map<std::string, size_t> slotOf;
    for (size_t i = 0; i < rels.size(); ++i) slotOf[quickCheckKey(rels[i])] = i;
    for (const auto& f : needed) {
        size_t i = slotOf[quickCheckKey(f.Path)];
        auto [st, serr] = fileStamp(path::join({root, f.Path}));
        if (serr)
            seen[i].reset();
        else
            seen[i] = QuickCheckEntry{f.Path, st, toLowerAscii(f.SHA256)};
    }
    saveRecord(deletes);

    if (m.ClearCache) (void)clearCache(wow);
    // The record is informational: failing to write it does not fail the update.
    (void)writeClientVersionRecord(
        root, {{"version", m.Version}, {"updatedAt", nowRFC3339()}, {"manifestUrl", manifestURL}});
    setState("Update complete - client version " + m.Version + ".");
    return {};
}

}  // namespace vdl
