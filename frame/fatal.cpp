#include "frame/fatal.h"

#include <dbghelp.h>

#include <atomic>
#include <exception>

#include "frame/app.h"
#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"

namespace vdl {
namespace {

// An exception code of our own for std::terminate, which raises nothing.
constexpr DWORD kTerminateCode = 0xE0564C54;  // 'VLT'
// How long the report (log and minidump) may take, and how long the box may
// take to appear, before the process ends without them.
constexpr DWORD kReportWaitMs = 30000;
constexpr DWORD kBoxAppearMs = 10000;

using MiniDumpWriteDumpFn = BOOL WINAPI(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                        PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

DWORD uiThreadId = 0;
// The first crash reports; any later one (on another thread, or in the report
// itself) waits for the process to end.
std::atomic<bool> reporting{false};

struct Crash {
    EXCEPTION_POINTERS* pointers;
    DWORD threadId;
    std::string recovered;  // filled by the reporter for a fault, by the handler for terminate
    HANDLE reportWritten;   // set once the log is written
    std::string dumpPath;
};

std::string hex(uint64_t v) { return format("0x%016llX", static_cast<unsigned long long>(v)); }

void writeMinidump(const std::string& dumpPath, const Crash& c) {
    auto [fn, err] = bindSystemProc(L"dbghelp.dll", "MiniDumpWriteDump");
    if (err) return;
    HANDLE file = CreateFileW(winPath(dumpPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    MINIDUMP_EXCEPTION_INFORMATION info{c.threadId, c.pointers, FALSE};
    reinterpret_cast<MiniDumpWriteDumpFn*>(fn)(GetCurrentProcess(), GetCurrentProcessId(), file,
                                               MiniDumpNormal, &info, nullptr, nullptr);
    CloseHandle(file);
}

DWORD WINAPI dump(void* param) {
    auto& c = *static_cast<Crash*>(param);
    writeMinidump(c.dumpPath, c);
    return 0;
}

// The reporting thread: the log, then the minidump on a thread of its own
// while the box is shown (ownerless: the owner's thread may be the one that
// crashed). A minidump can take many seconds; the box does not wait for it.
DWORD WINAPI report(void* param) {
    Crash& c = *static_cast<Crash*>(param);
    const EXCEPTION_RECORD& record = *c.pointers->ExceptionRecord;
    std::string recovered = record.ExceptionCode == kTerminateCode ? c.recovered : faultText(record);
    std::string context = c.threadId == uiThreadId
                              ? std::string("unhandled fault on the UI thread")
                              : format("unhandled fault on background thread %lu", c.threadId);
    std::string log = launcherCrashLog(context, recovered, traceFromContext(*c.pointers->ContextRecord));
    c.dumpPath = path::join({path::dir(log), "launcher-crash.dmp"});
    HANDLE dumper = CreateThread(nullptr, 1 << 20, dump, &c, 0, nullptr);
    SetEvent(c.reportWritten);
    msgBox(nullptr, tr("main.recovered", {log}), tr("main.title"), MB_ICONERROR);
    if (dumper) {
        WaitForSingleObject(dumper, kReportWaitMs);
        CloseHandle(dumper);
    }
    return 0;
}

BOOL CALLBACK anyWindow(HWND, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

bool hasWindow(DWORD threadId) {
    bool found = false;
    EnumThreadWindows(threadId, anyWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Runs on the crashed thread with whatever stack it has left: the work happens
// on a fresh thread, and this one only waits, never longer than the bounds
// above unless the box is open in front of the player (and then for the
// minidump at most kReportWaitMs more). Never returns.
[[noreturn]] void reportAndEnd(EXCEPTION_POINTERS* pointers, const std::string& recovered) {
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (reporting.exchange(true)) {
        Sleep(kReportWaitMs + kBoxAppearMs);
        TerminateProcess(GetCurrentProcess(), code);
    }
    Crash c{pointers, GetCurrentThreadId(), recovered, CreateEventW(nullptr, TRUE, FALSE, nullptr), {}};
    DWORD reporterId = 0;
    HANDLE reporter = c.reportWritten ? CreateThread(nullptr, 1 << 20, report, &c, 0, &reporterId) : nullptr;
    if (reporter && WaitForSingleObject(c.reportWritten, kReportWaitMs) == WAIT_OBJECT_0) {
        // The box stays as long as the player reads it; one that never appears does not hold the process.
        bool boxSeen = false;
        DWORD idle = 0;
        while (WaitForSingleObject(reporter, 250) == WAIT_TIMEOUT) {
            if (hasWindow(reporterId)) {
                boxSeen = true;
                idle = 0;
            } else if ((idle += 250) >= (boxSeen ? kReportWaitMs + 1000 : kBoxAppearMs)) {
                break;
            }
        }
    }
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

LONG WINAPI unhandledFault(EXCEPTION_POINTERS* pointers) {
    // A debugger attached to the launcher sees the fault itself.
    if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
    reportAndEnd(pointers, {});
}

// A stack overflow leaves too little stack for the unhandled-exception filter,
// which runs after the search through every frame; this runs first, at the
// start of that search. No code of the launcher handles one.
LONG WINAPI stackOverflow(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW || IsDebuggerPresent())
        return EXCEPTION_CONTINUE_SEARCH;
    reportAndEnd(pointers, {});
}

[[noreturn]] void terminated() {
    std::string recovered = "std::terminate called";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (...) {
            recovered += " after an uncaught failure: " + currentFailureText();
        }
    }
    CONTEXT context{};
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kTerminateCode;
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    EXCEPTION_POINTERS pointers{&record, &context};
    reportAndEnd(&pointers, recovered);
}

}  // namespace

std::string faultText(const EXCEPTION_RECORD& r) {
    switch (r.ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
            if (r.NumberParameters >= 2) {
                const char* what = r.ExceptionInformation[0] == 0   ? "reading"
                                   : r.ExceptionInformation[0] == 8 ? "executing"
                                                                    : "writing";
                return format("%s %s address %s",
                              r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? "access violation" : "in-page error",
                              what, hex(r.ExceptionInformation[1]).c_str());
            }
            return "access violation";
        case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
        case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
        case EXCEPTION_BREAKPOINT: return "breakpoint";
        case 0x20474343: return "C++ exception that no handler caught";  // libgcc's code for a throw
        default: return format("unhandled exception 0x%08lX", r.ExceptionCode);
    }
}

std::string traceFromContext(const CONTEXT& start) {
    CONTEXT c = start;
    std::string out;
    for (unsigned i = 0; i < 62; ++i) {
        if (i) out += "\r\n";
        out += traceLine(i, c.Rip);
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION fn = c.Rip ? RtlLookupFunctionEntry(c.Rip, &imageBase, nullptr) : nullptr;
        if (fn) {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, c.Rip, fn, &c, &handlerData, &establisher, nullptr);
        } else {
            // A leaf function (or a call through a bad pointer): the return address is on top of the stack.
            DWORD64 ret = 0;
            SIZE_T got = 0;
            if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(c.Rsp), &ret, sizeof ret, &got) ||
                got != sizeof ret)
                break;
            c.Rip = ret;
            c.Rsp += 8;
        }
        if (c.Rip == 0) break;
    }
    return out;
}

void reserveStackForCrashes() {
    // A stack overflow is reported on the overflowing thread before the report
    // moves to a fresh one: keep room for that first step.
    ULONG bytes = 64 * 1024;
    SetThreadStackGuarantee(&bytes);
}

void installCrashHandlers() {
    uiThreadId = GetCurrentThreadId();
    reserveStackForCrashes();
    SetUnhandledExceptionFilter(unhandledFault);
    AddVectoredExceptionHandler(1, stackOverflow);
    std::set_terminate(terminated);
    // 64-bit Windows 7 may swallow a fault in a window procedure called back
    // from the kernel; this asks it to pass the fault on (where the call exists).
    using PolicyFn = BOOL WINAPI(DWORD);
    auto [fn, err] = bindSystemProc(L"kernel32.dll", "SetProcessUserModeExceptionPolicy");
    if (!err) {
        using GetFn = BOOL WINAPI(DWORD*);
        auto [get, gerr] = bindSystemProc(L"kernel32.dll", "GetProcessUserModeExceptionPolicy");
        DWORD flags = 0;
        if (!gerr && reinterpret_cast<GetFn*>(get)(&flags))
            reinterpret_cast<PolicyFn*>(fn)(flags & ~DWORD{1});  // PROCESS_CALLBACK_FILTER_ENABLED
    }
}

void runTask(const char* context, const std::function<void()>& body) noexcept {
    reserveStackForCrashes();
    try {
        body();
    } catch (...) {
        try {
            std::string log = updaterCrashLog(context, currentFailureText());
            msgBox(mainHWND.load(), tr("main.taskError", {log}), tr("main.title"), MB_ICONERROR);
        } catch (...) {
            // Reporting failed too (out of memory): the task ends quietly rather than the launcher.
        }
    }
}

}  // namespace vdl
