#pragma once
// The update job: quick refusal, client lookup, background transaction, reporting.
#include <functional>
#include <string>

#include "base/error.h"
#include "updater/transaction.h"

namespace vdl {

// Refuses quietly while an update or a full-client operation runs; otherwise
// finds Wow.exe (asking when `promptWow`) and runs runUpdateJob on a background task.
void runUpdateAsync(bool promptWow, bool showNoUpdate, bool thenLaunch);

// Test-only: when set, called once the launcher's own update that a successful
// check started has ended (at once when the check offered none), so that a
// test can tell that nothing more will be asked. Always null in the product.
extern void (*launcherUpdateEndedTestHook)();

// The background task's body: the transaction, its failure box, the launch
// afterwards, all inside runUpdateRecovered. Runs on the calling thread.
void runUpdateJob(const std::string& wow, bool showNoUpdate, bool thenLaunch);

// What a failure box of Play's update offers.
enum class UpdateFailureOffer {
    None,            // the client may have changed, or nothing ran: the box only reports
    PlayAnyway,      // the client is unchanged: "Play with the client you have now?"
    UpdateRequired,  // unchanged, but the realm's signed manifest requires the update
};
UpdateFailureOffer updateFailureOffer(const UpdateOutcome& outcome, bool thenLaunch, bool required);
// The failure box's text: the error, what kind of failure it was, and the offer.
std::string updateFailureText(const Error& err, UpdateFailureOffer offer);

// Runs `body`; an unexpected failure escaping it becomes the updater crash log,
// a state text and a box naming the log, and the caller goes on.
void runUpdateRecovered(const std::function<void()>& body);

}  // namespace vdl
