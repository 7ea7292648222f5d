#pragma once
// The update job: quick refusal, client lookup, background transaction, reporting.
#include <functional>
#include <string>

namespace vdl {

// Refuses quietly while an update or a full-client operation runs; otherwise
// finds Wow.exe (asking when `promptWow`) and runs runUpdateJob on a background task.
void runUpdateAsync(bool promptWow, bool showNoUpdate, bool thenLaunch);

// The background task's body: the transaction, its failure box, the launch
// afterwards, all inside runUpdateRecovered. Runs on the calling thread.
void runUpdateJob(const std::string& wow, bool showNoUpdate, bool thenLaunch);

// Runs `body`; an unexpected failure escaping it becomes the updater crash log,
// a state text and a box naming the log, and the caller goes on.
void runUpdateRecovered(const std::function<void()>& body);

}  // namespace vdl
