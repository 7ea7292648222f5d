#pragma once
// The realm status probe: TCP connections to the auth and world ports.
#include <cstdint>
#include <string>
#include <string_view>

namespace vdl {

// Shows "CHECKING REALM" at once, then probes on a background task.
void startStatusCheck();
// One connection attempt (2.2 s including name resolution); true when it connected.
bool probePort(const std::string& address, int64_t port);
// "host:port", or "[host]:port" when the address holds a colon (an IPv6 literal).
std::string probeAddressText(std::string_view address, int64_t port);

}  // namespace vdl
