#include "cmd/launcher/mainwindow.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client/launch.h"
#include "cmd/launcher/taskbar.h"
#include "client/location.h"
#include "client/probe.h"
#include "config/config.h"
#include "installer/jobs.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "ui/paint.h"
#include "ui/settings.h"
#include "ui/skin.h"
#include "updater/jobs.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

Point skinPoint(LPARAM lParam) { return toSkinCoords(sx(lParam), sy(lParam)); }

bool clientFound() { return !getWowExecutable(false).err; }

void onCreate(HWND hwnd) {
    mainHWND = hwnd;  // background tasks may post repaints from now on
    std::thread([] { runTask("realm probe", startStatusCheck); }).detach();
    // Settings that could not be read were reset and kept aside: the player is
    // told on the action line, and the automatic check, which would replace the
    // text at once, waits for the next start (Play still updates first).
    const std::string notice = takeSettingsNotice();
    if (!notice.empty()) setState(notice);
    Config c = cfgSnapshot();
    if (notice.empty() && c.AutoCheckUpdates && !c.UpdateManifestURL.empty() && clientFound()) {
        std::thread([] {
            runTask("client update", [] {
                std::this_thread::sleep_for(std::chrono::duration<double>(kAutoCheckDelaySeconds));
                runUpdateAsync(false, false, false);
            });
        }).detach();
    }
}

LRESULT onLButtonDown(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    Point p = skinPoint(lParam);
    if (p.y >= kDragBandBottom || btnMin.contains(p.x, p.y) || btnClose.contains(p.x, p.y))
        return DefWindowProcW(hwnd, WM_LBUTTONDOWN, wParam, lParam);
    // Windows runs its own move loop until the button is released.
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return 0;
}

void clearCacheClicked(HWND hwnd) {
    auto [wow, err] = getWowExecutable(true);
    if (err) return;
    if (msgBox(hwnd, "Delete the client Cache folder? The game will rebuild it the next time it starts.",
               "Clear World of Warcraft Cache", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    auto [deleted, cerr] = clearCache(wow);
    if (cerr)
        msgBox(hwnd, cerr.text(), "Vendral Launcher", MB_ICONERROR);
    else
        setState(deleted ? "Client cache cleared." : "No Cache folder was present.");
}

void updateClicked() {
    if (!clientFound())
        runFullClientInstallAsync();
    else
        runUpdateAsync(true, true, false);
}

#ifdef VDL_TEST_HOOKS
// Test builds only: faults in functions of their own, whose place in the
// executable is written to VDL_TEST_FAULT_MARK first, so a test can check that
// the crash log names the faulting function and not the code that caught it.
volatile uintptr_t faultAddress = 0x10;
[[gnu::noinline]] void accessViolation() { *reinterpret_cast<volatile int*>(faultAddress) = 1; }
// Small frames: a large one would fault in the stack probe instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int overflowStack(int depth) {
    volatile char frame[256];
    frame[depth % 256] = static_cast<char>(depth);
    return overflowStack(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

void markFaultingFunction(const void* fn) {
    std::string file = getEnv("VDL_TEST_FAULT_MARK");
    auto offset = reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    if (!file.empty()) (void)writeFile(file, format("0x%llx", static_cast<unsigned long long>(offset)));
}

// Test builds only: lets an end-to-end test prove the recovery wrapper (a C++
// failure in a click handler) and the crash report (faults on the UI thread
// and on a background task).
void testFaultHook() {
    const char* v = std::getenv("VDL_TEST_FAULT");
    if (!v) return;
    std::string_view fault(v);
    if (fault == "click") throw std::runtime_error("injected fault in a click handler");
    if (fault == "access-violation") {
        markFaultingFunction(reinterpret_cast<const void*>(&accessViolation));
        accessViolation();
    } else if (fault == "task-access-violation") {
        markFaultingFunction(reinterpret_cast<const void*>(&accessViolation));
        std::thread([] { runTask("test task", accessViolation); }).detach();
    } else if (fault == "thread-exception") {
        // A thread without a catch-all: the failure reaches std::terminate.
        std::thread([] { throw std::runtime_error("injected failure that leaves a thread"); }).detach();
    } else if (fault == "stack-overflow") {
        markFaultingFunction(reinterpret_cast<const void*>(&overflowStack));
        (void)overflowStack(0);
    }
}
// Test builds only: the performance figures time start-up to the end of the
// first paint. The mark is the performance counter, comparable across processes.
void firstPaintMark() {
    static bool marked = false;
    if (marked) return;
    marked = true;
    std::string file = getEnv("VDL_FIRST_PAINT_MARK");
    if (file.empty()) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    (void)writeFile(file, std::to_string(now.QuadPart));
}
#else
void testFaultHook() {}
void firstPaintMark() {}
#endif

void onLButtonUp(HWND hwnd, LPARAM lParam) {
    testFaultHook();
    Point p = skinPoint(lParam);
    std::string link;
    if (btnClose.contains(p.x, p.y)) {
        DestroyWindow(hwnd);
    } else if (btnMin.contains(p.x, p.y)) {
        ShowWindow(hwnd, SW_MINIMIZE);
    } else if (btnRefresh.contains(p.x, p.y)) {
        startStatusCheck();
    } else if (btnPlay.contains(p.x, p.y)) {
        playClicked();
    } else if (btnRegister.contains(p.x, p.y)) {
        openURL(cfgSnapshot().RegistrationURL);
    } else if (btnWebsite.contains(p.x, p.y)) {
        openURL(cfgSnapshot().WebsiteURL);
    } else if (btnDiscord.contains(p.x, p.y)) {
        openURL(cfgSnapshot().DiscordURL);
    } else if (btnCache.contains(p.x, p.y)) {
        clearCacheClicked(hwnd);
    } else if (btnFolder.contains(p.x, p.y)) {
        openClientFolder();
    } else if (btnSettings.contains(p.x, p.y)) {
        showSettings(hwnd);
    } else if (btnUpdate.contains(p.x, p.y)) {
        updateClicked();
    } else if (btnRepair.contains(p.x, p.y)) {
        runFullClientRepairAsync();
    }
}

LRESULT dispatch(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE: onCreate(hwnd); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        case WM_PAINT: paintMain(hwnd); firstPaintMark(); return 0;
        case WM_NCHITTEST: return HTCLIENT;
        case WM_LBUTTONDOWN: return onLButtonDown(hwnd, wParam, lParam);
        case WM_LBUTTONUP: onLButtonUp(hwnd, lParam); return 0;
        case WM_APP + 1:
        case WM_APP + 2:
        case WM_APP + 3:
            InvalidateRect(hwnd, nullptr, FALSE);
            syncTaskbar(hwnd);
            return 0;
    }
    if (msg == taskbarButtonCreatedMessage() && msg != 0) {
        onTaskbarButtonCreated(hwnd);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

void playClicked() {
    {
        std::shared_lock lock(state.RWMutex);
        if (state.clientBusy || state.updateBusy) return;
    }
    if (!clientFound()) {
        runFullClientInstallAsync();
        return;
    }
    if (!cfgSnapshot().UpdateManifestURL.empty()) {
        runUpdateAsync(true, false, true);
        return;
    }
    auto [wow, err] = getWowExecutable(true);
    if (err) return;
    std::thread([wow = std::move(wow)] {
        runTask("game launch", [&] {
            // The game never starts on a client that an interrupted update left half-changed.
            if (Error e = recoverInterruptedUpdates()) {
                setState("Update check failed.");
                msgBox(mainHWND.load(), "The update could not be completed.\n\n" + e.text(), "Vendral Updater",
                       MB_ICONERROR);
                return;
            }
            launchGameWithWow(wow);
        });
    }).detach();
}

LRESULT CALLBACK mainWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        return dispatch(hwnd, msg, wParam, lParam);
    } catch (...) {
        std::string log = launcherCrashLog(format("main window message 0x%X", msg), currentFailureText());
        msgBox(hwnd, "The launcher recovered from an internal UI error instead of closing.\n\nDiagnostic log:\n" + log,
               "Vendral Launcher", MB_ICONERROR);
        return 0;
    }
}

}  // namespace vdl
