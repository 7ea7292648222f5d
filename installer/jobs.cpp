/*
 * Chooses the client's folder and runs its full download or repair in the background. The two
 * request functions make their checks and ask their questions on the calling thread, then start a
 * detached thread for a job body. That body calls its sync inside recoverJob and sorts the error
 * it gets: a running game first, then a pause or stop by the player, and what is left counts as a
 * failure. Settings change under cfgLock, the paused mark under state.RWMutex; neither is held
 * here while a box is open.
 */
#include "installer/jobs.h"

#include <mutex>
#include <thread>

#include "client/location.h"
#include "client/running.h"
#include "client/virtualstore.h"
#include "config/config.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "platform/pickers.h"

namespace vdl {
namespace {

constexpr unsigned kIconError = MB_ICONERROR;
constexpr unsigned kIconWarning = MB_ICONWARNING;
constexpr unsigned kIconInformation = MB_ICONINFORMATION;
constexpr unsigned kQuestion = MB_YESNO | MB_ICONQUESTION;

constexpr char kDownloaderTitle[] = "install.downloaderTitle";
constexpr char kRepairTitle[] = "install.repairTitle";

// The game started meanwhile: the work was refused before it changed anything.
// `title` is a key, as are the texts of recoverJob.
bool refusedForRunningGame(const Error& err, const char* title) {
    if (!errorIs(err, errGameRunning)) return false;
    setState(tr("action.ready"));
    msgBox(mainHWND.load(), tr("client.gameRunning"), tr(title), kIconWarning);
    return true;
}

// The player paused or stopped the work: no failure, and no box. `stopped` is a key.
bool stoppedByPlayer(const Error& err, const char* operation, const char* stopped) {
    if (errorIs(err, errClientPaused)) {
        {
            // The inner block ends the exclusive lock before setState is called.
            std::unique_lock lock(state.RWMutex);
            state.clientPaused = operation;
        }
        setState(tr("install.paused"));
        return true;
    }
    // An error that is neither a pause nor a cancel returns false, and the caller then reports it
    // as a failure.
    if (!errorIs(err, errClientCancelled)) return false;
    setState(tr(stopped));
    return true;
}

bool clientOrUpdateBusy() {
    std::shared_lock lock(state.RWMutex);
    return state.clientBusy || state.updateBusy;
}

// Runs `body`; an unexpected failure is written to the updater crash log and
// reported, and the task ends with the launcher still running. `action`, `text`
// (whose {1} is the log) and `title` are keys of texts.
void recoverJob(const std::function<void()>& body, const char* context, const char* action, const char* text,
                const char* title) {
    try {
        body();
    } catch (...) {
        std::string log = updaterCrashLog(context, currentFailureText());
        setState(tr(action));
        // The failure mark is set before the box and cleared after it, so it stands for as long as
        // the box is open.
        reportWorkOutcome(true);
        msgBox(mainHWND.load(), tr(text, {log}), tr(title), kIconError);
        clearWorkFailure();
    }
}

// The folder offered instead of one under Program Files, on the system drive.
std::string proposedInstallFolder() {
    std::string drive(trimSpace(getEnv("SystemDrive")));
    // An unset or blank variable falls back to C:. The backslash added below makes the drive a
    // root, since "D:" alone means the current folder on D:; the result is then D:\Games\Vendral.
    if (drive.empty()) drive = "C:";
    return path::join({drive + "\\", "Games", "Vendral"});
}

}  // namespace

std::string installRootFromSelectedFolder(const std::string& selected) {
    std::string picked = path::clean(expandEnvRefs(std::string(trimSpace(selected))));
    // An existing client wins over the folder's name. Otherwise D:\Games becomes D:\Games\Vendral
    // WOW Client, and picking that folder itself leaves it as it is, so the name is not added
    // twice.
    if (fileExists(path::join({picked, "Wow.exe"}))) return picked;
    if (equalFold(path::base(picked), kClientFolderName)) return picked;
    return path::join({picked, kClientFolderName});
}

std::pair<std::string, bool> chooseClientInstallRoot(HWND owner, const FolderPicker& pick) {
    std::string start = defaultClientRoot();
    // The picker starts at the parent, because installRootFromSelectedFolder adds the client
    // folder's name to an ordinary pick.
    if (equalFold(path::base(start), kClientFolderName)) start = path::dir(start);
    if (underProgramFiles(start)) start = proposedInstallFolder();
    for (;;) {
        const std::string title = tr("install.choose");
        std::string picked = pick ? pick(owner, title, start) : browseFolder(owner, title, start);
        if (picked.empty()) return {"", false};
        std::string root = installRootFromSelectedFolder(picked);
        // Windows virtualises the game's writes there: its settings and realmlist would not stay put.
        // A client already there is used as it is.
        if (underProgramFiles(root) && !fileExists(path::join({root, "Wow.exe"}))) {
            start = proposedInstallFolder();
            msgBox(owner, tr("install.programFiles", {root, start}), tr("install.chooseTitle"), kIconWarning);
            continue;
        }
        if (msgBox(owner, tr("install.useLocation", {root}), tr("install.chooseTitle"), kQuestion) == IDYES)
            return {root, true};
        // After a No the picker opens again at the folder picked, not at the root made from it;
        // only a Yes or a cancelled picker ends the loop.
        start = picked;
    }
}

void runClientInstallJob(const std::function<Error()>& sync) {
    recoverJob(
        [&] {
            if (Error err = sync()) {
                // These two checks return before reportWorkOutcome, so a refusal or a stop by the
                // player is not reported as a failure.
                if (refusedForRunningGame(err, kDownloaderTitle)) return;
                if (stoppedByPlayer(err, "install", "install.downloadStopped")) return;
                setState(tr("install.downloadStopped"));
                reportWorkOutcome(true);
                msgBox(mainHWND.load(), tr("install.failed", {err.text()}), tr(kDownloaderTitle), kIconError);
                clearWorkFailure();
                return;
            }
            reportWorkOutcome(false);
            msgBox(mainHWND.load(), tr("install.done"), tr(kDownloaderTitle), kIconInformation);
        },
        "full client download", "install.internalError", "install.internalErrorBox", kDownloaderTitle);
}

void runClientRepairJob(const std::function<Error()>& sync) {
    recoverJob(
        [&] {
            if (Error err = sync()) {
                // Same order as in the install job; stoppedByPlayer stores "repair" in
                // state.clientPaused, which tells the two kinds of paused work apart.
                if (refusedForRunningGame(err, kRepairTitle)) return;
                if (stoppedByPlayer(err, "repair", "action.repairStopped")) return;
                setState(tr("action.repairStopped"));
                reportWorkOutcome(true);
                msgBox(mainHWND.load(), tr("repair.failed", {err.text()}), tr(kRepairTitle), kIconError);
                clearWorkFailure();
                return;
            }
            reportWorkOutcome(false);
            msgBox(mainHWND.load(), tr("repair.done"), tr(kRepairTitle), kIconInformation);
        },
        "full client repair", "repair.internalError", "repair.internalErrorBox", kRepairTitle);
}

void runFullClientInstallAsync() {
    if (clientOrUpdateBusy()) return;
    const HWND owner = mainHWND.load();
    bool chosen = false;
    {
        std::lock_guard lock(cfgLock);
        chosen = cfg.ClientInstallPathChosen;
    }
    // The folder is asked for only when no Wow.exe is found and none was chosen before; a chosen
    // folder whose download was stopped goes on without the question.
    if (getWowExecutable(false).err && !chosen) {
        auto [root, ok] = chooseClientInstallRoot(owner);
        if (!ok) {
            setState(tr("install.canceled"));
            return;
        }
        const std::string wow = path::join({root, "Wow.exe"});
        const bool existing = fileExists(wow);
        {
            // The three settings change under one lock, so a reader holding cfgLock sees them
            // together. WowPath is emptied when the folder has no Wow.exe, so no path to another
            // client stays behind.
            std::lock_guard lock(cfgLock);
            cfg.ClientInstallPath = root;
            cfg.ClientInstallPathChosen = true;
            cfg.WowPath = existing ? wow : "";
        }
        if (Error err = saveConfig()) {
            msgBox(owner, tr("install.locationNotSaved", {err.text()}), tr("install.installerTitle"), kIconError);
            return;
        }
        if (existing) {
            setState(tr("install.existingFound"));
            if (owner) InvalidateRect(owner, nullptr, FALSE);
            msgBox(owner, tr("install.existingBox"), tr("install.existingTitle"), kIconInformation);
            return;
        }
    }
    // A game started after this check is still refused by the job when sync returns
    // errGameRunning.
    if (gameRunningFrom(defaultClientRoot())) {
        msgBox(owner, tr("client.gameRunning"), tr("install.installerTitle"), kIconWarning);
        return;
    }
    // The detached thread may outlive this call; the lambdas capture nothing, so they depend on no
    // local variable.
    std::thread([] { runTask("full client download", [] { runClientInstallJob(installFullClient); }); }).detach();
}

void runFullClientRepairAsync() {
    if (clientOrUpdateBusy()) return;
    const HWND owner = mainHWND.load();
    if (getWowExecutable(false).err) {
        msgBox(owner, tr("repair.noClient"), tr("repair.noClientTitle"), kIconWarning);
        return;
    }
    // The folder checked is that of the Wow.exe found, not the default root as for an install.
    if (gameRunningFrom(path::dir(getWowExecutable(false).value))) {
        msgBox(owner, tr("client.gameRunning"), tr(kRepairTitle), kIconWarning);
        return;
    }
    // Asked last, so the player confirms only a repair that has passed the other checks.
    if (msgBox(owner, tr("repair.ask"), tr("repair.askTitle"), kQuestion) != IDYES)
        return;
    std::thread([] { runTask("full client repair", [] { runClientRepairJob(repairFullClient); }); }).detach();
}

}  // namespace vdl
