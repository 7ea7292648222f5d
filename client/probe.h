#pragma once
// The realm status probe: TCP connections to the auth and world ports.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vdl {

// Shows "CHECKING REALM" at once, then probes on a background task: on the
// thread waiting in serveStatusCheck if there is one, else on a thread of its own.
// Called on a thread with a message loop (the probe's time limit is a timer there).
void startStatusCheck();
// Probes again without showing "CHECKING REALM" first: the status on screen
// stays until the outcome replaces it. Does nothing while such a check runs.
void recheckRealmStatus();
// Lends the calling thread to the next startStatusCheck, waiting at most
// `patience` for it; true when it ran that check. One thread at a time.
bool serveStatusCheck(std::chrono::milliseconds patience);
// True while a thread waits in serveStatusCheck for a check.
bool statusCheckLent();
// One connection attempt (2.2 s including name resolution); true when it connected.
bool probePort(const std::string& address, int64_t port);
// "host:port", or "[host]:port" when the address holds a colon (an IPv6 literal).
std::string probeAddressText(std::string_view address, int64_t port);

}  // namespace vdl
