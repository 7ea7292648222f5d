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

constexpr char kDownloaderTitle[] = "Vendral Client Downloader";
constexpr char kRepairTitle[] = "Vendral Client Repair";

// The game started meanwhile: the work was refused before it changed anything.
bool refusedForRunningGame(const Error& err, const char* title) {
    if (!errorIs(err, errGameRunning)) return false;
    setState("Ready to launch.");
    msgBox(mainHWND.load(), err.text(), title, kIconWarning);
    return true;
}

bool clientOrUpdateBusy() {
    std::shared_lock lock(state.RWMutex);
    return state.clientBusy || state.updateBusy;
}

// Runs `body`; an unexpected failure is written to the updater crash log and
// reported, and the task ends with the launcher still running.
void recoverJob(const std::function<void()>& body, const char* context, const char* action, const char* text,
                const char* title) {
    try {
        body();
    } catch (...) {
        std::string log = updaterCrashLog(context, currentFailureText());
        setState(action);
        reportWorkOutcome(true);
        msgBox(mainHWND.load(), std::string(text) + log, title, kIconError);
        clearWorkFailure();
    }
}

// The folder offered instead of one under Program Files, on the system drive.
std::string proposedInstallFolder() {
    std::string drive(trimSpace(getEnv("SystemDrive")));
    if (drive.empty()) drive = "C:";
    return path::join({drive + "\\", "Games", "Vendral"});
}

}  // namespace

std::string installRootFromSelectedFolder(const std::string& selected) {
    std::string picked = path::clean(expandEnvRefs(std::string(trimSpace(selected))));
    if (fileExists(path::join({picked, "Wow.exe"}))) return picked;
    if (equalFold(path::base(picked), kClientFolderName)) return picked;
    return path::join({picked, kClientFolderName});
}

std::pair<std::string, bool> chooseClientInstallRoot(HWND owner, const FolderPicker& pick) {
    std::string start = defaultClientRoot();
    if (equalFold(path::base(start), kClientFolderName)) start = path::dir(start);
    if (underProgramFiles(start)) start = proposedInstallFolder();
    for (;;) {
        const std::string title =
            "Choose where to install Vendral. Select an existing WoW client folder, or select a parent folder and "
            "the launcher will create Vendral WOW Client inside it.";
        std::string picked = pick ? pick(owner, title, start) : browseFolder(owner, title, start);
        if (picked.empty()) return {"", false};
        std::string root = installRootFromSelectedFolder(picked);
        // Windows virtualises the game's writes there: its settings and realmlist would not stay put.
        // A client already there is used as it is.
        if (underProgramFiles(root) && !fileExists(path::join({root, "Wow.exe"}))) {
            start = proposedInstallFolder();
            msgBox(owner,
                   "Vendral cannot be installed to:\n\n" + root +
                       "\n\nWindows does not let the game change its own files under Program Files: its settings "
                       "and the realmlist would not stay where the launcher writes them.\n\nChoose a folder "
                       "outside Program Files, such as " + start + " or a games folder of your own.",
                   "Choose Vendral Install Location", kIconWarning);
            continue;
        }
        if (msgBox(owner, "Vendral will install to:\n\n" + root + "\n\nUse this location?",
                   "Choose Vendral Install Location", kQuestion) == IDYES)
            return {root, true};
        start = picked;
    }
}

void runClientInstallJob(const std::function<Error()>& sync) {
    recoverJob(
        [&] {
            if (Error err = sync()) {
                if (refusedForRunningGame(err, kDownloaderTitle)) return;
                setState("Client download stopped. Partial files were kept for resume.");
                reportWorkOutcome(true);
                msgBox(mainHWND.load(),
                       "The full client could not be installed.\n\n" + err.text() +
                           "\n\nAny completed or partial downloads were kept so the next attempt can resume.",
                       kDownloaderTitle, kIconError);
                clearWorkFailure();
                return;
            }
            reportWorkOutcome(false);
            msgBox(mainHWND.load(), "The Vendral client is installed and verified.\n\nYou can now launch the game.",
                   kDownloaderTitle, kIconInformation);
        },
        "full client download", "Client download encountered an internal error.",
        "The client downloader hit an internal error instead of closing.\n\nDiagnostic log:\n", kDownloaderTitle);
}

void runClientRepairJob(const std::function<Error()>& sync) {
    recoverJob(
        [&] {
            if (Error err = sync()) {
                if (refusedForRunningGame(err, kRepairTitle)) return;
                setState("Client repair stopped. Any partial downloads were kept for resume.");
                reportWorkOutcome(true);
                msgBox(mainHWND.load(),
                       "The client could not be repaired.\n\n" + err.text() +
                           "\n\nExtra files and player addons were not deleted. Any partial downloads were kept for "
                           "the next attempt.",
                       kRepairTitle, kIconError);
                clearWorkFailure();
                return;
            }
            reportWorkOutcome(false);
            msgBox(mainHWND.load(),
                   "Client verification and repair are complete.\n\nMissing or corrupt manifest files were restored. "
                   "Extra files, player addons, WTF settings, screenshots, and other files not managed by the "
                   "Vendral manifest were left untouched.",
                   kRepairTitle, kIconInformation);
        },
        "full client repair", "Client repair encountered an internal error.",
        "Client repair hit an internal error instead of closing.\n\nDiagnostic log:\n", kRepairTitle);
}

void runFullClientInstallAsync() {
    if (clientOrUpdateBusy()) return;
    const HWND owner = mainHWND.load();
    bool chosen = false;
    {
        std::lock_guard lock(cfgLock);
        chosen = cfg.ClientInstallPathChosen;
    }
    if (getWowExecutable(false).err && !chosen) {
        auto [root, ok] = chooseClientInstallRoot(owner);
        if (!ok) {
            setState("Client installation canceled.");
            return;
        }
        const std::string wow = path::join({root, "Wow.exe"});
        const bool existing = fileExists(wow);
        {
            std::lock_guard lock(cfgLock);
            cfg.ClientInstallPath = root;
            cfg.ClientInstallPathChosen = true;
            cfg.WowPath = existing ? wow : "";
        }
        if (Error err = saveConfig()) {
            msgBox(owner, "The selected install location could not be saved.\n\n" + err.text(),
                   "Vendral Client Installer", kIconError);
            return;
        }
        if (existing) {
            setState("Existing World of Warcraft client found. Ready to launch.");
            if (owner) InvalidateRect(owner, nullptr, FALSE);
            msgBox(owner,
                   "Existing World of Warcraft client detected.\n\nThe launcher will use this installation as-is. It "
                   "will NOT reinstall the full client.\n\nUse Repair Client only when you intentionally want a full "
                   "manifest verification.",
                   "Existing Client Found", kIconInformation);
            return;
        }
    }
    if (gameRunningFrom(defaultClientRoot())) {
        msgBox(owner, errGameRunning.text(), "Vendral Client Installer", kIconWarning);
        return;
    }
    std::thread([] { runTask("full client download", [] { runClientInstallJob(installFullClient); }); }).detach();
}

void runFullClientRepairAsync() {
    if (clientOrUpdateBusy()) return;
    const HWND owner = mainHWND.load();
    if (getWowExecutable(false).err) {
        msgBox(owner,
               "No installed Vendral client was found to repair.\n\nUse Install Game Client first, or select your "
               "existing Wow.exe in Settings.",
               "Repair Client", kIconWarning);
        return;
    }
    if (gameRunningFrom(path::dir(getWowExecutable(false).value))) {
        msgBox(owner, errGameRunning.text(), kRepairTitle, kIconWarning);
        return;
    }
    if (msgBox(owner,
               "Verify the entire Vendral client against the full manifest?\n\nMissing, corrupt, or modified "
               "Vendral-managed files will be restored. Extra files and custom addons that are not in the manifest "
               "will NOT be deleted.\n\nThe verification can take a while because it hashes the full client.",
               "Repair Vendral Client", kQuestion) != IDYES)
        return;
    std::thread([] { runTask("full client repair", [] { runClientRepairJob(repairFullClient); }); }).detach();
}

}  // namespace vdl
