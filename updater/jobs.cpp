#include "updater/jobs.h"

#include <windows.h>

#include <shared_mutex>
#include <thread>

#include "client/launch.h"
#include "client/location.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "updater/selfupdate.h"
#include "updater/transaction.h"

namespace vdl {

void runUpdateRecovered(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        std::string log = updaterCrashLog("client update", currentFailureText());
        setState("Updater encountered an internal error.");
        reportWorkOutcome(true);
        msgBox(mainHWND.load(),
               "The updater hit an internal error instead of closing.\n\nA diagnostic log was written to:\n" + log,
               "Vendral Updater", MB_ICONERROR);
        clearWorkFailure();
    }
}

void runUpdateJob(const std::string& wow, bool showNoUpdate, bool thenLaunch) {
    runUpdateRecovered([&] {
        Manifest fetched;
        if (Error err = checkAndApplyUpdates(wow, showNoUpdate, &fetched)) {
            setState("Update check failed.");
            reportWorkOutcome(true);
            msgBox(mainHWND.load(), "The update could not be completed.\n\n" + err.text(), "Vendral Updater",
                   MB_ICONERROR);
            clearWorkFailure();
            return;
        }
        // The Update button's check ended; Play's ends in the game, which needs no flashing button.
        if (showNoUpdate && !thenLaunch) reportWorkOutcome(false);
        if (thenLaunch) launchGameWithWow(wow);
        // The launcher's own update comes after the client's, and after the game
        // has started, on a task of its own: it never holds up the game, nor the
        // next Play while it downloads or waits for the player.
        if (fetched.Launcher)
            std::thread([fetched = std::move(fetched)] {
                runTask("launcher update", [&] { offerLauncherUpdate(fetched); });
            }).detach();
    });
}

void runUpdateAsync(bool promptWow, bool showNoUpdate, bool thenLaunch) {
    {
        std::shared_lock lock(state.RWMutex);
        if (state.updateBusy || state.clientBusy) return;
    }
    auto [wow, err] = getWowExecutable(promptWow);
    if (err) {
        if (promptWow && err.text() != "launch canceled")
            msgBox(mainHWND.load(), err.text(), "Vendral Updater", MB_ICONERROR);
        return;
    }
    std::thread([wow = std::move(wow), showNoUpdate, thenLaunch] {
        runTask("client update", [&] { runUpdateJob(wow, showNoUpdate, thenLaunch); });
    }).detach();
}

}  // namespace vdl
