#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

// "2026-12-16T09:30:00+01:00" (or "...Z" at offset zero), from a broken-down
// local time and its offset from UTC in minutes.
std::string formatRFC3339(int year, int month, int day, int hour, int minute, int second, int offsetMinutes);
// The current local time in that form, whole seconds.
std::string nowRFC3339();
// Nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t unixNanos();

// A moment on this computer's clock, in its time zone (the zone's rules for that date).
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    int weekday = 0;  // 0 is Sunday
};
LocalTime localTimeAt(int64_t unixSeconds);

// Pure (timeparse.cpp): an RFC 3339 date-time ("2026-12-16T09:30:00Z",
// "...+01:00", fractions of a second allowed and dropped) as whole seconds
// since 1970-01-01 00:00:00 UTC; anything else is an error.
Result<int64_t> parseRFC3339(std::string_view text);
// Seconds since 1970 as "2026-12-16T08:30:00Z".
std::string formatRFC3339UTC(int64_t unixSeconds);

}  // namespace vdl
