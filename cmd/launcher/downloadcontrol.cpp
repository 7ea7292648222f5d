#include "cmd/launcher/downloadcontrol.h"

#include <mutex>
#include <string>

#include "frame/state.h"
#include "installer/jobs.h"
#include "installer/sync.h"
#include "updater/transaction.h"
#include "platform/win.h"
#include "base/text.h"
#include "lang/lang.h"

namespace vdl {
namespace {

// What the player may pause, resume or cancel right now.
struct DownloadHold {
    bool running = false;  // an install or repair under way
    bool updating = false;  // an update under way: it cannot pause, but it can be cancelled
    std::string paused;    // the paused operation, or empty
};

DownloadHold currentHold() {
    std::shared_lock lock(state.RWMutex);
    DownloadHold h;
    h.running = state.clientBusy && (state.clientOperation == "install" || state.clientOperation == "repair");
    h.updating = state.updateBusy;
    if (!state.clientBusy && !state.updateBusy) h.paused = state.clientPaused;
    return h;
}

}  // namespace

void addCancelDownloadItem(HWND hwnd) {
    if (HMENU menu = GetSystemMenu(hwnd, FALSE)) {
        // Above Close, where a window menu keeps what ends work.
        InsertMenuW(menu, SC_CLOSE, MF_BYCOMMAND | MF_STRING, kCancelDownloadCommand, toWide(tr("menu.cancelDownload")).c_str());
        InsertMenuW(menu, SC_CLOSE, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr);
    }
}

bool pauseOrResumeDownload() {
    const DownloadHold h = currentHold();
    if (h.running) {
        haltClientSync(ClientHalt::Pause);
        return true;
    }
    if (h.paused == "install") {
        runFullClientInstallAsync();
        return true;
    }
    if (h.paused == "repair") {
        runFullClientRepairAsync();
        return true;
    }
    return false;
}

void askCancelDownload(HWND owner) {
    if (const DownloadHold h = currentHold(); !h.running && !h.updating && h.paused.empty()) return;
    if (msgBox(owner, tr("download.cancelAsk"), tr("main.title"), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // The work may have ended or paused while the question was open.
    const DownloadHold h = currentHold();
    if (h.running) {
        haltClientSync(ClientHalt::Cancel);
        return;
    }
    if (h.updating) {
        cancelUpdate();
        return;
    }
    if (h.paused.empty()) return;
    {
        std::unique_lock lock(state.RWMutex);
        state.clientPaused.clear();
    }
    setState(tr(h.paused == "repair" ? "action.repairStopped" : "install.downloadStopped"));
}

}  // namespace vdl
