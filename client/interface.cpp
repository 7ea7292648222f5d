/*
 * Moves the client's interface folders to stamped backup names and back. No record of the backups
 * is kept: interfaceBackups finds them again by parsing folder names with backupStampOf and
 * grouping them by stamp, so the names backupFolderName builds must stay parseable. Reset and
 * restore both work out their complete list of renames first and then hand it to renameAll, which
 * undoes a partial run. The two functions taking an owner window wrap this in questions and result
 * boxes.
 */
#include "client/interface.h"

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "lang/lang.h"
#include "client/location.h"
#include "client/running.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/win.h"

namespace vdl {

const Error errNothingToReset = newError("There is no Interface, WTF or Cache folder to reset.");
const Error errNoInterfaceBackup = newError("No interface backup was found in the client folder.");

namespace {

// Eight characters long; backupStampOf and restoreInterfaceBackup rely on that length, and on 15
// for the stamp, as literal numbers.
constexpr char kSuffix[] = ".backup-";

bool isDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// A rename that never replaces: a name already taken is an error.
Error renameFolder(const std::string& root, const std::string& from, const std::string& to) {
    const std::string a = path::join({root, from}), b = path::join({root, to});
    if (!MoveFileExW(winPath(a).c_str(), winPath(b).c_str(), 0)) return winError("rename " + a + " to " + to, GetLastError());
    return {};
}

// Renames each pair in turn; on a failure the ones done are put back.
Error renameAll(const std::string& root, const std::vector<std::pair<std::string, std::string>>& moves) {
    for (size_t i = 0; i < moves.size(); ++i) {
        if (Error err = renameFolder(root, moves[i].first, moves[i].second)) {
            // Undone from the last finished move backwards, because a restore's later moves take
            // names that its earlier ones freed. Going forwards would meet names still in use. A
            // failed undo is ignored and the first error is the one returned.
            for (size_t j = i; j-- > 0;) (void)renameFolder(root, moves[j].second, moves[j].first);
            return err;
        }
    }
    return {};
}

// The stamp of `now`, or of the first later second whose backup names are all free.
std::string freeStamp(const std::string& root, int64_t now, const std::string& taken = "") {
    for (;; ++now) {
        std::string stamp = localBackupStamp(now);
        // A restore passes the stamp of the set it is putting back, so the folders set aside can't
        // join that set.
        if (stamp == taken) continue;
        bool free = true;
        // All the names are tested, even for folders that won't be renamed now; otherwise a new
        // Cache backup could merge with an older Interface backup of the same second.
        for (const char* name : kInterfaceFolders) free = free && !pathExists(path::join({root, backupFolderName(name, stamp)}));
        if (free) return stamp;
    }
}

// The names of kInterfaceFolders present in `root`, spelled as the folder spells them.
Result<std::vector<std::string>> presentFolders(const std::string& root) {
    auto [entries, err] = readDir(root);
    if (err) return {{}, err};
    std::vector<std::string> out;
    // Looping over the fixed names first gives their order, not the directory's. A plain file with
    // one of these names doesn't count.
    for (const char* name : kInterfaceFolders)
        for (const auto& e : entries)
            if (e.isDir && equalFold(e.name, name)) {
                out.push_back(e.name);
                break;
            }
    return {out, {}};
}

std::string lines(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += "\n" + n;
    return s;
}

}  // namespace

std::string backupStamp(int year, int month, int day, int hour, int minute, int second) {
    // Zero padding keeps the width fixed, so comparing stamps as text compares their times: 2024,
    // 5, 3, 9, 7, 2 gives 20240503-090702.
    return format("%04d%02d%02d-%02d%02d%02d", year, month, day, hour, minute, second);
}

std::string backupFolderName(std::string_view name, std::string_view stamp) {
    return std::string(name) + kSuffix + std::string(stamp);
}

std::string backupStampOf(std::string_view folderName, std::string* name) {
    for (const char* n : kInterfaceFolders) {
        const size_t len = std::string_view(n).size();
        // The exact length is checked first, which keeps the later substr calls and stamp[8] in
        // range: Interface with its suffix and stamp must be 9 + 8 + 15 = 32 characters.
        if (folderName.size() != len + 8 + 15 || !equalFold(folderName.substr(0, len), n)) continue;
        if (!equalFold(folderName.substr(len, 8), kSuffix)) continue;
        std::string_view stamp = folderName.substr(len + 8);
        // Tests the shape only, not whether the digits form a real date.
        if (!isDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !isDigits(stamp.substr(9))) continue;
        // Gives the spelling from kInterfaceFolders, whatever case the folder uses; left untouched
        // when nothing matches.
        if (name) *name = n;
        return std::string(stamp);
    }
    return "";
}

std::string localBackupStamp(int64_t unixSeconds) {
    // FILETIME counts 100 ns from 1601; the local time follows the zone's rules for that date.
    ULARGE_INTEGER t;
    // Shifts the start from 1970 to 1601 in seconds, then scales to 100 ns units: 0 becomes
    // 116444736000000000.
    t.QuadPart = static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
    FILETIME utc{t.LowPart, t.HighPart};
    SYSTEMTIME u{}, local{};
    FileTimeToSystemTime(&utc, &u);
    // If the conversion fails, the stamp falls back to UTC.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &u, &local)) local = u;
    return backupStamp(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

Result<std::vector<InterfaceBackup>> interfaceBackups(const std::string& root) {
    auto [entries, err] = readDir(root);
    if (err) return {{}, err};
    std::vector<InterfaceBackup> sets;
    for (const auto& e : entries) {
        std::string stamp = backupStampOf(e.name);
        if (!e.isDir || stamp.empty()) continue;
        auto it = sets.begin();
        while (it != sets.end() && it->stamp != stamp) ++it;
        // The first folder with a new stamp opens its set; later ones with that stamp join it, in
        // directory order.
        if (it == sets.end()) it = sets.insert(sets.end(), InterfaceBackup{stamp, {}});
        it->folders.push_back(e.name);
    }
    // Stamps sort as the times they name.
    std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
    return {sets, {}};
}

Result<std::vector<std::string>> resetInterface(const std::string& root, int64_t now) {
    if (gameRunningFrom(root)) return {{}, errGameRunning};
    auto [present, err] = presentFolders(root);
    if (err) return {{}, prefixError("the client folder could not be read: ", err)};
    if (present.empty()) return {{}, errNothingToReset};
    // One stamp for all the folders is what makes them a single set when they are read back.
    const std::string stamp = freeStamp(root, now);
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> made;
    for (const auto& name : present) {
        moves.push_back({name, backupFolderName(name, stamp)});
        made.push_back(moves.back().second);
    }
    if (Error rerr = renameAll(root, moves)) return {{}, rerr};
    return {made, {}};
}

Result<InterfaceRestore> restoreInterfaceBackup(const std::string& root, int64_t now) {
    if (gameRunningFrom(root)) return {{}, errGameRunning};
    auto [sets, err] = interfaceBackups(root);
    if (err) return {{}, prefixError("the client folder could not be read: ", err)};
    if (sets.empty()) return {{}, errNoInterfaceBackup};
    const InterfaceBackup latest = sets.back();
    auto [present, perr] = presentFolders(root);
    if (perr) return {{}, prefixError("the client folder could not be read: ", perr)};

    InterfaceRestore out;
    std::vector<std::pair<std::string, std::string>> moves;
    const std::string aside = freeStamp(root, now, latest.stamp);
    // Moves aside come first in the list, since renameFolder fails on a name still in use. Only
    // folders with a counterpart in the backup are moved: a set holding just WTF leaves the
    // current Interface and Cache alone.
    for (const auto& backup : latest.folders) {
        std::string name;
        backupStampOf(backup, &name);
        for (const auto& current : present)
            if (equalFold(current, name)) {
                moves.push_back({current, backupFolderName(current, aside)});
                out.keptAside.push_back(moves.back().second);
            }
    }
    for (const auto& backup : latest.folders) {
        // Cuts off the suffix and stamp, 23 characters: WTF.backup-20240503-090702 becomes WTF.
        // The letter case of the backup's name is kept.
        moves.push_back({backup, backup.substr(0, backup.size() - 8 - 15)});
        out.restored.push_back(backup);
    }
    if (Error rerr = renameAll(root, moves)) return {{}, rerr};
    return {out, {}};
}

void resetInterfaceRequested(HWND owner) {
    auto [wow, werr] = getWowExecutable(true);
    if (werr) return;
    const std::string root = path::dir(wow);
    // Checked here to spare a pointless question; resetInterface checks again, as the game may
    // start while the question is open.
    if (gameRunningFrom(root)) {
        msgBox(owner, tr("client.gameRunning"), tr("interface.resetTitle"), MB_ICONWARNING);
        return;
    }
    if (msgBox(owner, tr("interface.resetAsk"), tr("interface.resetTitle"), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    auto [made, err] = resetInterface(root, static_cast<int64_t>(std::time(nullptr)));
    if (err) {
        // Having nothing to reset is shown as information, not as an error.
        msgBox(owner, tr("interface.notReset", {err.text()}), tr("interface.resetTitle"),
               errorIs(err, errNothingToReset) ? MB_ICONINFORMATION : MB_ICONERROR);
        return;
    }
    msgBox(owner, tr("interface.wasReset", {lines(made), root}), tr("interface.resetTitle"), MB_ICONINFORMATION);
}

void restoreInterfaceRequested(HWND owner) {
    auto [wow, werr] = getWowExecutable(true);
    if (werr) return;
    const std::string root = path::dir(wow);
    if (gameRunningFrom(root)) {
        msgBox(owner, tr("client.gameRunning"), tr("interface.restoreTitle"), MB_ICONWARNING);
        return;
    }
    // This listing serves the question and the early exits; restoreInterfaceBackup reads the
    // folder again and takes the newest set it finds then.
    auto [sets, lerr] = interfaceBackups(root);
    if (lerr || sets.empty()) {
        msgBox(owner, lerr ? tr("interface.folderUnreadable", {lerr.text()}) : tr("interface.noBackup"),
               tr("interface.restoreTitle"), lerr ? MB_ICONERROR : MB_ICONINFORMATION);
        return;
    }
    if (msgBox(owner, tr("interface.restoreAsk", {lines(sets.back().folders)}), tr("interface.restoreTitle"),
               MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    auto [done, err] = restoreInterfaceBackup(root, static_cast<int64_t>(std::time(nullptr)));
    if (err) {
        msgBox(owner, tr("interface.notRestored", {err.text()}), tr("interface.restoreTitle"), MB_ICONERROR);
        return;
    }
    // The longer text is used only when current folders were set aside, so that the player learns
    // their new names.
    const std::string text = done.keptAside.empty()
                                 ? tr("interface.restored", {lines(done.restored), root})
                                 : tr("interface.restoredKept", {lines(done.restored), lines(done.keptAside), root});
    msgBox(owner, text, tr("interface.restoreTitle"), MB_ICONINFORMATION);
}

}  // namespace vdl
