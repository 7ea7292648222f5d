/*
 * Reads the Windows clock and turns it into RFC 3339 text, local calendar fields or Unix
 * nanoseconds. FILETIME values, which count 100 ns ticks from 1601, are joined into one integer
 * for the arithmetic.
 */
#include "platform/timefmt.h"

#include <windows.h>

#include <cstdlib>

#include "base/text.h"

namespace vdl {
namespace {
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

int64_t fileTimeToInt(const FILETIME& ft) {
    return static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
}  // namespace

std::string formatRFC3339(int year, int month, int day, int hour, int minute, int second, int offsetMinutes) {
    std::string s = format("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    if (offsetMinutes == 0) return s + "Z";
    // The sign is split off first so that both parts print as positive: -210 gives "-03:30".
    char sign = offsetMinutes < 0 ? '-' : '+';
    int off = std::abs(offsetMinutes);
    return s + format("%c%02d:%02d", sign, off / 60, off % 60);
}

std::string nowRFC3339() {
    FILETIME utc{}, local{};
    GetSystemTimeAsFileTime(&utc);
    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
    SYSTEMTIME st{};
    FileTimeToSystemTime(&local, &st);
    // 600000000 ticks make a minute, so a local time one hour ahead gives 36000000000 / 600000000
    // = 60.
    int offsetMinutes = static_cast<int>((fileTimeToInt(local) - fileTimeToInt(utc)) / 600000000LL);
    return formatRFC3339(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, offsetMinutes);
}

LocalTime localTimeAt(int64_t unixSeconds) {
    const int64_t ticks = unixSeconds * 10000000LL + kEpochDiff100ns;
    FILETIME ft{static_cast<DWORD>(uint64_t(ticks) & 0xFFFFFFFFu), static_cast<DWORD>(uint64_t(ticks) >> 32)};
    SYSTEMTIME utc{}, local{};
    // A moment before 1601 or one Windows cannot convert comes back as all zeros, with month 0.
    if (ticks < 0 || !FileTimeToSystemTime(&ft, &utc)) return {};
    // The zone's rules for that date (daylight saving included), not today's offset.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wDayOfWeek};
}

int64_t unixNanos() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    // The epoch is subtracted before scaling, since ticks counted from 1601 times 100 would
    // overflow int64_t.
    return (fileTimeToInt(ft) - kEpochDiff100ns) * 100;
}

}  // namespace vdl
