/*
 * Turns a failure into a text entry of time, context, failure text and stack trace, and stores it
 * in one of two logs under the per-user work folder. Launcher entries are appended and the log is
 * then trimmed, while an updater entry replaces the one before it. Errors from creating the folder
 * or writing a log are dropped, so callers get a path even when nothing was saved.
 */
#include "frame/crashlog.h"

#include <windows.h>

#include <exception>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "version.h"

namespace vdl {
namespace {

std::string logFolder() {
    std::string folder = path::join({updaterWorkBase(), "logs"});
    (void)makeDirs(folder);
    return folder;
}

// The launcher log collects every entry; past kLogTrimAt only its last
// kLogKeep bytes stay, from the first entry that starts within them.
constexpr int64_t kLogTrimAt = 2 * 1024 * 1024;
// Keeping half of the trim limit means a trimmed log can take about another 1 MiB of entries
// before it is rewritten again.
constexpr size_t kLogKeep = 1024 * 1024;

void trimLauncherLog(const std::string& p) {
    auto [info, err] = statPath(p);
    if (err || info.size <= kLogTrimAt) return;
    try {
        auto [text, rerr] = readFile(p);
        // The size is checked again on the text actually read, because the subtraction below would
        // wrap around for a shorter one.
        if (rerr || text.size() <= kLogKeep) return;
        std::string_view tail = std::string_view(text).substr(text.size() - kLogKeep);
        // An entry is its time on a line of its own, then "Launcher: ".
        size_t start = std::string_view::npos;
        for (size_t at = tail.find("\r\nLauncher: "); at != std::string_view::npos;
             at = tail.find("\r\nLauncher: ", at + 1)) {
            // The line break before the marker ends the previous line, so the entry's time starts
            // two characters after it. A marker at position 0 has lost its time to the cut and is
            // passed over for the next one.
            if (size_t line = tail.rfind("\r\n", at == 0 ? 0 : at - 1); line != std::string_view::npos && line < at) {
                start = line + 2;
                break;
            }
        }
        // With no complete entry start in the tail, all of its 1 MiB is kept, even if it begins
        // mid-entry.
        if (start == std::string_view::npos) start = 0;
        (void)writeFileDurable(p, tail.substr(start));
    } catch (...) {
        // Out of memory while reporting a crash: the log just stays long.
    }
}

}  // namespace

std::string updaterWorkBase() {
    std::string base(trimSpace(getEnv("LOCALAPPDATA")));
    if (base.empty()) base = tempDir();
    return path::join({base, "Vendral", "Updater"});
}

std::string currentFailureText() {
    try {
        // Rethrows the exception being handled; with none active, this would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        std::string what = e.what();
        return what.empty() ? "unexpected failure without a message" : what;
    } catch (...) {
        return "unexpected failure without a message";
    }
}

std::string traceLine(unsigned index, uintptr_t address) {
    HMODULE module = nullptr;
    std::string name = "?";
    uintptr_t offset = address;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module)) {
        wchar_t buf[MAX_PATH];
        DWORD len = GetModuleFileNameW(module, buf, MAX_PATH);
        if (len) name = path::base(toUtf8(std::wstring_view(buf, len)));
        // A module loaded at 0x140000000 and an address of 0x14001a2f0 give +0x1a2f0; an address
        // in no module keeps its full value after "?".
        offset -= reinterpret_cast<uintptr_t>(module);
    }
    return format("  #%02u %s+0x%llx", index, name.c_str(), static_cast<unsigned long long>(offset));
}

std::string stackTrace() {
    void* frames[62];
    // Skips this function's own frame, so #00 is its caller.
    USHORT n = RtlCaptureStackBackTrace(1, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        out += traceLine(i, reinterpret_cast<uintptr_t>(frames[i]));
        if (i + 1 < n) out += "\r\n";
    }
    return out;
}

std::string launcherCrashLog(const std::string& context, const std::string& recovered, const std::string& trace) {
    std::string p = path::join({logFolder(), "launcher-crash.log"});
    // trimLauncherLog finds entries by the "Launcher: " line directly after the time, so the two
    // must change together.
    std::string entry = nowRFC3339() + "\r\nLauncher: " + kLauncherVersion + "\r\nContext: " + context +
                        "\r\nRecovered: " + recovered + "\r\n\r\n" + trace + "\r\n";
    (void)appendFile(p, entry + "\r\n");
    trimLauncherLog(p);
    return p;
}

std::string launcherCrashLog(const std::string& context, const std::string& recovered) {
    return launcherCrashLog(context, recovered, stackTrace());
}

std::string updaterCrashLog(const std::string& context, const std::string& recovered) {
    std::string p = path::join({logFolder(), "updater-crash.log"});
    std::string entry = nowRFC3339() + "\r\nContext: " + context + "\r\nRecovered: " + recovered + "\r\n\r\n" +
                        stackTrace() + "\r\n";
    (void)writeFile(p, entry);
    return p;
}

}  // namespace vdl
