#pragma once
// The last line against crashes that no recovery boundary can catch: a fault
// such as an access violation or a stack overflow on any thread, and
// std::terminate (a C++ failure that left a thread or a noexcept function).
// Each one appends an entry to launcher-crash.log whose stack starts at the
// faulting instruction, writes a minidump beside it ("launcher-crash.dmp"),
// shows the top-level box and ends the process. The work runs on a fresh
// thread with a stack of its own, and every wait is bounded, so a crash on an
// exhausted stack or under a held lock still ends the process.
#include <windows.h>

#include <functional>
#include <string>

namespace vdl {

// Installs the unhandled-exception filter and the terminate handler. Called once,
// on the UI thread, before any background task starts.
void installCrashHandlers();

// The stack of a thread at `context`, unwound from the context itself (not from
// the caller), one traceLine per frame.
std::string traceFromContext(const CONTEXT& context);
// "access violation writing address 0x0000000000000010", "stack overflow", ... for
// an exception record.
std::string faultText(const EXCEPTION_RECORD& record);

// Keeps room on the calling thread's stack for reporting its own overflow.
void reserveStackForCrashes();

// A background task's entry point: keeps room for a crash report on its
// stack, then runs `body`; a C++ failure that leaves it is
// written to the updater crash log under `context` and shown in a box owned by
// the main window, and the task ends with the launcher running.
void runTask(const char* context, const std::function<void()>& body) noexcept;

}  // namespace vdl
