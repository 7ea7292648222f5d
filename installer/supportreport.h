#pragma once
// The support report: one UTF-8 text file for the realm's staff with what they
// would otherwise ask for one question at a time (versions, the client, its
// realmlists, settings, logs and Errors files). Gathering reads the system;
// assembling is pure and applies the limits and the account-name removal, so
// that what may leave the player's computer is decided in one place.
// Never read, whatever the player's folder holds: the client's Logs folder
// (chat and combat logs) and WTF\Account.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

// The newest files of the client's Errors folder the report copies, and how much of each.
inline constexpr size_t kReportErrorFiles = 5;
inline constexpr size_t kReportErrorFileBytes = 64 * 1024;
// The last lines of each launcher log the report copies.
inline constexpr size_t kReportLogLines = 200;
// A copied realmlist or settings file is cut after this much: a realmlist is one line.
inline constexpr size_t kReportSmallFileBytes = 64 * 1024;
// The report as a whole; what would pass it is cut, and the report says so.
inline constexpr size_t kReportMaxBytes = 2 * 1024 * 1024;
// What stands in the report where an account name was.
inline constexpr char kAccountNameRemoved[] = "[account name removed]";

// A named fact: "Free space", "12.4 GB (13312000000 bytes)".
struct ReportValue {
    std::string name, value;
};

// A file whose text the report copies.
struct ReportFile {
    std::string path;
    std::string text;       // what was read: the start, or the end when `tail`
    bool tail = false;      // `text` is the file's end (a log); the start otherwise
    int64_t size = 0;       // the whole file's length
    int64_t writeTime = 0;  // last write, in FileStamp::writeTime units
    std::string note;       // shown after the path ("VirtualStore copy")
    std::string error;      // why it was not read; `text` is then empty
};

struct SupportFacts {
    std::string made;  // when, as RFC 3339 local time
    std::vector<ReportValue> launcher, system, client, quickCheck;
    std::vector<ReportFile> realmlists;
    ReportFile settings;
    std::vector<ReportFile> logs;
    // Every file of the Errors folders; the report copies the newest ones.
    std::vector<ReportFile> errors;
    // Every account name found (Config.wtf's accountName, WTF\Account's folders):
    // removed from all the report shows.
    std::vector<std::string> accountNames;
};

// The report's text (CR LF lines) from the facts, with every account name
// removed, the logs cut to their last lines, the newest Errors files only, each
// cut to its limit, and the whole at most kReportMaxBytes.
std::string supportReportText(const SupportFacts& f);

// `text` with each of `names` (ASCII letters without case) and every value of
// an `accountName "..."` setting replaced by kAccountNameRemoved.
std::string removeAccountNames(std::string text, const std::vector<std::string>& names);
// The accountName values set in a Config.wtf's text.
std::vector<std::string> configAccountNames(std::string_view configWtf);
// "7.5 MiB (7864320 bytes)".
std::string reportSizeText(int64_t bytes);
// A time in FileStamp::writeTime units as RFC 3339 UTC.
std::string reportFileTime(int64_t writeTime);

// --- gathering and writing (supportreport_files.cpp) ---

// What the report says about the client whose Wow.exe is `wow` (empty: none
// was found) and about this launcher and system.
SupportFacts gatherSupportFacts(const std::string& wow);
// The user's Desktop: the shell's known folder, or %USERPROFILE%\Desktop.
std::string desktopFolder();
// Writes the report for `wow` to the Desktop as Vendral-support-<time>.txt and
// returns its path.
Result<std::string> writeSupportReport(const std::string& wow);

}  // namespace vdl
