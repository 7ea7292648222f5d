#include "updater/jobs.h"

#include <windows.h>

#include <shared_mutex>
#include <thread>

#include "client/launch.h"
#include "client/location.h"
#include "client/running.h"
#include "config/config.h"
#include "platform/paths.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "updater/failure.h"
#include "updater/selfupdate.h"
#include "updater/signature.h"
#include "updater/transaction.h"

namespace vdl {

void (*launcherUpdateEndedTestHook)() = nullptr;

void runUpdateRecovered(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        std::string log = updaterCrashLog("client update", currentFailureText());
        setState(tr("update.internalError"));
        reportWorkOutcome(true);
        msgBox(mainHWND.load(), tr("update.internalErrorBox", {log}), tr("update.title"), MB_ICONERROR);
        clearWorkFailure();
    }
}

std::string updateFailureText(const Error& err, UpdateFailureOffer offer) {
    // Paragraphs: what failed (the error as it is), the advice, and the offer.
    std::string text = tr("update.failed", {err.text()});
    if (std::string advice = updateFailureAdvice(updateFailureKind(err)); !advice.empty()) text += "\n\n" + advice;
    if (offer == UpdateFailureOffer::PlayAnyway) text += "\n\n" + tr("update.playAnyway");
    if (offer == UpdateFailureOffer::UpdateRequired) text += "\n\n" + tr("update.required");
    return text;
}

UpdateFailureOffer updateFailureOffer(const UpdateOutcome& outcome, bool thenLaunch, bool required) {
    if (!thenLaunch || outcome.notStarted || outcome.clientUncertain) return UpdateFailureOffer::None;
    return required ? UpdateFailureOffer::UpdateRequired : UpdateFailureOffer::PlayAnyway;
}

void runUpdateJob(const std::string& wow, bool showNoUpdate, bool thenLaunch) {
    runUpdateRecovered([&] {
        Manifest fetched;
        UpdateOutcome outcome;
        if (Error err = checkAndApplyUpdates(wow, showNoUpdate, &fetched, &outcome)) {
            // Cancelled by the player: nothing was applied, so nothing failed.
            if (errorIs(err, errUpdateCancelled)) {
                setState("Update cancelled. The client was left as it was.");
                return;
            }
            if (errorIs(err, errGameRunning) && !showNoUpdate && !thenLaunch) {
                // The automatic check: the player is in the game and asked for nothing.
                setState(tr("update.readyCloseGame"));
                return;
            }
            setState(tr("update.checkFailed"));
            if (errorIs(err, errGameRunning)) {
                msgBox(mainHWND.load(), tr("client.gameRunning"), tr("update.title"), MB_ICONWARNING);
                return;
            }
            const std::string manifestURL(trimSpace(cfgSnapshot().UpdateManifestURL));
            const UpdateFailureOffer offer = updateFailureOffer(outcome, thenLaunch, updateRequiredAt(manifestURL));
            reportWorkOutcome(true);
            const int answer = msgBox(mainHWND.load(), updateFailureText(err, offer), tr("update.title"),
                                      offer == UpdateFailureOffer::PlayAnyway ? MB_YESNO | MB_ICONQUESTION : MB_ICONERROR);
            clearWorkFailure();
            // The client is the one the launcher verified last time: nothing was
            // written, or everything was put back.
            if (offer == UpdateFailureOffer::PlayAnyway && answer == IDYES && launcherMeetsRequirement(fetched))
                launchGameWithWow(wow);
            return;
        }
        // The Update button's check ended; Play's ends in the game, which needs no flashing button.
        if (showNoUpdate && !thenLaunch) reportWorkOutcome(false);
        if (thenLaunch) {
            // A launcher the realm no longer serves updates itself before any game starts.
            if (!launcherMeetsRequirement(fetched)) return;
            launchGameWithWow(wow);
        }
        // The launcher's own update comes after the client's, and after the game
        // has started, on a task of its own: it never holds up the game, nor the
        // next Play while it downloads or waits for the player.
        if (fetched.Launcher)
            std::thread([fetched = std::move(fetched)] {
                runTask("launcher update", [&] { offerLauncherUpdate(fetched); });
                if (launcherUpdateEndedTestHook) launcherUpdateEndedTestHook();
            }).detach();
        else if (launcherUpdateEndedTestHook)
            launcherUpdateEndedTestHook();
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
            msgBox(mainHWND.load(), err.text(), tr("update.title"), MB_ICONERROR);
        return;
    }
    // Asked for by the player: told before anything starts. The automatic check
    // goes on and only checks.
    if (promptWow && gameRunningFrom(path::dir(wow))) {
        msgBox(mainHWND.load(), tr("client.gameRunning"), tr("update.title"), MB_ICONWARNING);
        return;
    }
    std::thread([wow = std::move(wow), showNoUpdate, thenLaunch] {
        runTask("client update", [&] { runUpdateJob(wow, showNoUpdate, thenLaunch); });
    }).detach();
}

}  // namespace vdl
