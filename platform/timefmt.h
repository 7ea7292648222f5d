#pragma once
#include <cstdint>
#include <string>

namespace vdl {

// "2026-12-16T09:30:00+01:00" (or "...Z" at offset zero), from a broken-down
// local time and its offset from UTC in minutes.
std::string formatRFC3339(int year, int month, int day, int hour, int minute, int second, int offsetMinutes);
// The current local time in that form, whole seconds.
std::string nowRFC3339();
// Nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t unixNanos();

}  // namespace vdl
