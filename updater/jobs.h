#pragma once
// The update job: quick refusal, client lookup, background transaction, reporting.
namespace vdl {

void runUpdateAsync(bool promptWow, bool showNoUpdate, bool thenLaunch);

}  // namespace vdl
