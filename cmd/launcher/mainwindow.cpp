#include "cmd/launcher/mainwindow.h"

#include <commctrl.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "client/launch.h"
#include "cmd/launcher/access.h"
#include "cmd/launcher/downloadcontrol.h"
#include "ui/healthmenu.h"
#include "cmd/launcher/feedview.h"
#include "cmd/launcher/health.h"
#include "cmd/launcher/instance.h"
#include "cmd/launcher/placement.h"
#include "cmd/launcher/taskbar.h"
#include "client/location.h"
#include "client/probe.h"
#include "client/running.h"
#include "config/config.h"
#include "installer/jobs.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "ui/buttons.h"
#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/presence.h"
#include "ui/settings.h"
#include "ui/skin.h"
#include "updater/jobs.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

// The window menu's own commands: one each.
static_assert(kCancelDownloadCommand != kCmdResetInterface && kCancelDownloadCommand != kCmdRestoreInterface &&
              kCancelDownloadCommand != kCmdSupportReport);

Point skinPoint(LPARAM lParam) { return toSkinCoords(sx(lParam), sy(lParam)); }

bool clientFound() { return !getWowExecutable(false).err; }

// What the mouse and the keyboard do to the buttons; UI thread only.
struct ButtonInput {
    int pressed = kNoButton;     // pressed with the mouse; the mouse is captured meanwhile
    bool pressedInside = false;  // the pointer is still over it
    int hover = kNoButton;
    bool tracking = false;       // a WM_MOUSELEAVE is asked for
    int focus = kButtonPlay;     // the keyboard's button
    bool focusShown = false;     // hidden until the keyboard is used
    int keyPressed = kNoButton;  // held down with Space
    bool wasBusy = false;        // a job was running at the last repaint message
} input;

// The realm's last known state, for telling the player when it comes back; UI thread only.
struct RealmWatch {
    std::string lastHeadline;  // the last outcome of a probe, not "CHECKING REALM"
    bool minimized = false;
} realm;

// A game launch started by Play and not yet ended: a second Play waits for it.
std::atomic<bool> launchUnderWay{false};

void showFeedback(HWND hwnd) {
    ButtonFeedback f;
    f.hover = input.hover;
    f.pressed = input.pressed != kNoButton ? (input.pressedInside ? input.pressed : kNoButton) : input.keyPressed;
    f.focus = input.focus;
    f.focusShown = input.focusShown && GetFocus() == hwnd;
    if (f == buttonFeedback) return;
    buttonFeedback = f;
    InvalidateRect(hwnd, nullptr, FALSE);
}

constexpr UINT kStartProbeMessage = WM_APP + 12;
// While the realm is offline or only partly up, it is probed again this often.
constexpr UINT_PTR kRealmRecheckTimer = 1;
constexpr UINT kRealmRecheckMs = 60000;

UINT realmRecheckMs() {
#ifdef VDL_TEST_HOOKS
    // Test builds only: the tests wait seconds, not a minute.
    if (std::string v = getEnv("VDL_TEST_REALM_RECHECK_MS"); !v.empty()) return static_cast<UINT>(std::atoi(v.c_str()));
#endif
    return kRealmRecheckMs;
}

bool realmDown(const std::string& headline) {
    return headline == tr("status.offline") || headline == tr("status.starting");
}

// A probe's outcome reached the state: the player in another window hears when the realm is back.
void watchRealmStatus(HWND hwnd) {
    std::string head;
    {
        std::shared_lock lock(state.RWMutex);
        head = state.statusHeadline;
    }
    if (head == tr("status.checking") || head == realm.lastHeadline) return;
    const bool cameBack = realmDown(realm.lastHeadline) && head == tr("status.online");
    realm.lastHeadline = head;
    if (cameBack && inBackground(hwnd)) {
        setState(tr("main.realmOnline"));
        flashIfInBackground(hwnd);
    }
}

void onRealmRecheckTimer() {
    if (realmDown(realm.lastHeadline)) recheckRealmStatus();
}

// The game that Play started has ended.
void onGameEnded(HWND hwnd) {
    if (!IsIconic(hwnd)) return;
    ShowWindow(hwnd, SW_RESTORE);
    setState(tr("main.gameClosed"));
}

void startFaultHook();

void onCreate(HWND hwnd) {
    startFaultHook();
    mainHWND = hwnd;  // background tasks may post repaints from now on
    // Alt+Space: Move, Minimise and Close; the window has no size to change.
    if (HMENU menu = GetSystemMenu(hwnd, FALSE)) {
        DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
        DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
    }
    addHealthMenu(hwnd);
    addCancelDownloadItem(hwnd);
    // The focus ring starts hidden, as Windows does until the keyboard is used.
    SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
    // The realm probe starts once the first paint is done (the message waits in
    // the queue behind it), so that it does not compete with it for the CPU.
    PostMessageW(hwnd, kStartProbeMessage, 0, 0);
    SetTimer(hwnd, kRealmRecheckTimer, realmRecheckMs(), nullptr);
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
    if (int b = buttonAt(p.x, p.y); b != kNoButton) {
        // A button acts when the mouse is released over it, wherever it went meanwhile.
        input.pressed = b;
        input.pressedInside = true;
        SetCapture(hwnd);
        showFeedback(hwnd);
        return 0;
    }
    if (p.y >= kDragBandBottom) return DefWindowProcW(hwnd, WM_LBUTTONDOWN, wParam, lParam);
    // Windows runs its own move loop until the button is released.
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return 0;
}

void onMouseMove(HWND hwnd, LPARAM lParam) {
    Point p = skinPoint(lParam);
    int b = buttonAt(p.x, p.y);
    if (b != kNoButton && !mainTooltips()) {
        ensureTooltips(hwnd);
        // The tooltip sees the moves from now on; this one is handed on, so that
        // a pointer that stops here still gets its tip.
        if (HWND tips = mainTooltips()) {
            MSG m{hwnd, WM_MOUSEMOVE, 0, lParam, 0, {}};
            SendMessageW(tips, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
        }
    }
    if (input.pressed != kNoButton) {
        input.pressedInside = b == input.pressed;
        input.hover = input.pressedInside ? b : kNoButton;
    } else {
        input.hover = b;
    }
    if (!input.tracking) {
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, hwnd, 0};
        input.tracking = TrackMouseEvent(&t) != FALSE;
    }
    showFeedback(hwnd);
}

void onMouseLeave(HWND hwnd) {
    input.tracking = false;
    input.hover = kNoButton;
    showFeedback(hwnd);
}

bool onSetCursor(HWND hwnd) {
    POINT pt;
    if (!GetCursorPos(&pt) || !ScreenToClient(hwnd, &pt)) return false;
    Point p = toSkinCoords(pt.x, pt.y);
    int b = buttonAt(p.x, p.y);
    if (b == kNoButton || !controlIsLink(b)) return false;
    SetCursor(LoadCursorW(nullptr, IDC_HAND));
    return true;
}

void clearCacheClicked(HWND hwnd) {
    auto [wow, err] = getWowExecutable(true);
    if (err) return;
    if (msgBox(hwnd, tr("cache.ask"), tr("cache.askTitle"), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    auto [deleted, cerr] = clearCache(wow);
    if (cerr)
        msgBox(hwnd, cerr.text(), tr("main.title"), MB_ICONERROR);
    else
        setState(tr(deleted ? "cache.cleared" : "cache.none"));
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
// first paint. The marks are the performance counter, comparable across
// processes: the first line is the end of the first paint, then one line for
// each step of start-up ("<counter> <step>").
namespace {
struct StartupSteps {
    std::mutex lock;  // steps come from the frame's thread too
    struct Mark {
        int64_t at;
        const char* step;
        size_t workingSet;
    };
    std::vector<Mark> marks;
    StartupSteps() {
        marks.reserve(32);
        startupStepHook = [](const char* step) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            PROCESS_MEMORY_COUNTERS pmc{};
            pmc.cb = sizeof pmc;
            K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
            std::lock_guard hold(steps().lock);
            steps().marks.push_back({now.QuadPart, step, pmc.WorkingSetSize});
        };
    }
    static StartupSteps& steps();
};
StartupSteps& StartupSteps::steps() {
    static StartupSteps s;
    return s;
}
// Set before the entry point runs.
const bool stepsHooked = (StartupSteps::steps(), true);
}  // namespace

// Test builds only: a line appended to the file named by
// VDL_TEST_LAUNCHER_UPDATE_LOG each time the launcher's own update after a
// check has ended, so that a test can tell that nothing more will be asked.
const bool launcherUpdateEndsLogged = [] {
    if (!getEnv("VDL_TEST_LAUNCHER_UPDATE_LOG").empty())
        launcherUpdateEndedTestHook = [] { (void)appendFile(getEnv("VDL_TEST_LAUNCHER_UPDATE_LOG"), "ended\n"); };
    return true;
}();

// Test builds only: each new action text, one line each, appended to the file
// named by VDL_TEST_ACTION_LOG, so that a test can read what the player was told.
void logActionText() {
    static const std::string file = getEnv("VDL_TEST_ACTION_LOG");
    static std::string last;
    if (file.empty()) return;
    std::string text;
    {
        std::shared_lock lock(state.RWMutex);
        text = state.actionText;
    }
    if (text == last) return;
    last = text;
    (void)appendFile(file, text + "\n");
}

void firstPaintMark() {
    static bool marked = false;
    if (marked) return;
    marked = true;
    std::string file = getEnv("VDL_FIRST_PAINT_MARK");
    if (file.empty()) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    startupStep("first paint");
    std::string text = std::to_string(now.QuadPart) + "\n";
    {
        std::lock_guard hold(StartupSteps::steps().lock);
        for (const auto& m : StartupSteps::steps().marks)
            text += std::to_string(m.at) + " " + std::to_string(m.workingSet >> 10) + " " + m.step + "\n";
    }
    (void)writeFile(file, text);
}
// Test builds only: a launcher that crashes as it starts, before its window is
// up (the self-update tests publish one as the new launcher). The fault is on a
// thread of its own: Wine, like 64-bit Windows 7, swallows a fault inside the
// window creation's callback.
void startFaultHook() {
    const char* v = std::getenv("VDL_TEST_FAULT");
    if (!v || std::string_view(v) != "start") return;
    std::thread(accessViolation).detach();
    Sleep(INFINITE);  // the crash report ends the process
}
#else
void logActionText() {}
void testFaultHook() {}
void firstPaintMark() {}
void startFaultHook() {}
#endif

void onLButtonUp(HWND hwnd, LPARAM lParam) {
    int pressed = input.pressed;
    input.pressed = kNoButton;
    if (GetCapture() == hwnd) ReleaseCapture();
    Point p = skinPoint(lParam);
    int released = buttonAt(p.x, p.y);
    input.hover = released;
    showFeedback(hwnd);
    // Only a release over the button that was pressed is a click.
    if (pressed == kNoButton || released != pressed) return;
    testFaultHook();
    pressButton(hwnd, pressed);
}

void onCaptureChanged(HWND hwnd, LPARAM lParam) {
    if (reinterpret_cast<HWND>(lParam) == hwnd) return;
    input.pressed = kNoButton;  // taken away (a box, a menu): nothing is pressed any more
    showFeedback(hwnd);
}

// The keyboard was used to move between buttons: the ring shows from now on.
void keyboardUsed(HWND hwnd) {
    SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
    if (!(SendMessageW(hwnd, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS)) input.focusShown = true;
}

void moveFocus(HWND hwnd, bool back) {
    setMainFocus(hwnd, nextButton(input.focus, back));
    keyboardUsed(hwnd);
    showFeedback(hwnd);
}

bool onKeyDown(HWND hwnd, WPARAM key, LPARAM lParam) {
    // Disabled while a box or the settings window is open: keys are theirs.
    if (!IsWindowEnabled(hwnd)) return true;
    bool repeat = (lParam & (1 << 30)) != 0;
    switch (key) {
        case VK_TAB: moveFocus(hwnd, GetKeyState(VK_SHIFT) < 0); return true;
        case VK_RIGHT:
        case VK_DOWN: moveFocus(hwnd, false); return true;
        case VK_LEFT:
        case VK_UP: moveFocus(hwnd, true); return true;
        case VK_RETURN:
            if (!repeat) pressButton(hwnd, input.focus);
            return true;
        case VK_ESCAPE:
            if (!repeat) askCancelDownload(hwnd);
            return true;
        case VK_SPACE:
            // Like a push button: pressed while held, acts when let go.
            if (!repeat) {
                input.keyPressed = input.focus;
                showFeedback(hwnd);
            }
            return true;
    }
    return false;
}

bool onKeyUp(HWND hwnd, WPARAM key) {
    if (key != VK_SPACE) return false;
    int held = input.keyPressed;
    input.keyPressed = kNoButton;
    showFeedback(hwnd);
    if (held != kNoButton && held == input.focus && IsWindowEnabled(hwnd)) pressButton(hwnd, held);
    return true;
}

void onUpdateUiState(HWND hwnd, WPARAM wParam) {
    if (HIWORD(wParam) & UISF_HIDEFOCUS) {
        if (LOWORD(wParam) == UIS_SET) input.focusShown = false;
        if (LOWORD(wParam) == UIS_CLEAR) input.focusShown = true;
    }
    showFeedback(hwnd);
}

// A repaint message: the picture, the taskbar button, and the client's presence
// once a job has ended.
void onStateChanged(HWND hwnd) {
    InvalidateRect(hwnd, nullptr, FALSE);
    watchRealmStatus(hwnd);
    logActionText();
    syncTaskbar(hwnd);
    announceStateChanges(hwnd);
    bool busy;
    {
        std::shared_lock lock(state.RWMutex);
        busy = state.clientBusy || state.updateBusy;
    }
    if (input.wasBusy && !busy) refreshClientPresence();
    input.wasBusy = busy;
    // A job's save may have had to move the settings.
    if (IsWindowEnabled(hwnd)) tellSettingsMoved(hwnd);
}

void onComeForward(HWND hwnd) {
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    if (settingsHWND) SetForegroundWindow(settingsHWND);
}

// The window moved to a monitor of another DPI: a new scale, the suggested
// place, and fonts, shape and kept frame made again.
void onDpiChanged(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    const RECT suggested = *reinterpret_cast<const RECT*>(lParam);
    RECT work = workArea(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST));
    setWindowScaleOf(hwnd, fittedScale(LOWORD(wParam), work.right - work.left, work.bottom - work.top, skinW, skinH));
    SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, windowW, windowH, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Another language: the fonts fit its texts, and the window is drawn and named in it at once.
void onLanguageChanged(HWND hwnd) {
    remakeMainFonts();
    retranslateTooltips(hwnd);
    retranslateHealthMenu(hwnd);
    SetWindowTextW(hwnd, toWide(tr("main.title")).c_str());
    InvalidateRect(hwnd, nullptr, FALSE);
    UpdateWindow(hwnd);
}

LRESULT dispatch(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kLanguageChangedMessage: onLanguageChanged(hwnd); return 0;
        case WM_CREATE: onCreate(hwnd); return 0;
        case WM_SYSCOMMAND:
            if (runHealthCommand(hwnd, wParam)) return 0;
            if ((wParam & 0xFFF0) != kCancelDownloadCommand) break;
            askCancelDownload(hwnd);
            return 0;
        case WM_DESTROY:
            saveWindowPosition(hwnd);
            releaseMainAccessible();
            PostQuitMessage(0);
            return 0;
        case WM_PAINT:
            paintMain(hwnd);
            firstPaintMark();
            // The kept frame and the window's shape are made: the decoded skin
            // is not needed until the scale changes.
            if (paintFrameKept()) {
                keepFrameForNextStart();
                releaseDecodedSkin();
            }
            return 0;
        case WM_NCHITTEST: return HTCLIENT;
        case WM_LBUTTONDOWN: return onLButtonDown(hwnd, wParam, lParam);
        case WM_LBUTTONUP: onLButtonUp(hwnd, lParam); return 0;
        case WM_MOUSEMOVE: onMouseMove(hwnd, lParam); return 0;
        case WM_MOUSELEAVE: onMouseLeave(hwnd); return 0;
        case WM_CAPTURECHANGED: onCaptureChanged(hwnd, lParam); return 0;
        case WM_SETCURSOR:
            if (LOWORD(lParam) == HTCLIENT && onSetCursor(hwnd)) return TRUE;
            break;
        case WM_KEYDOWN:
            if (onKeyDown(hwnd, wParam, lParam)) return 0;
            break;
        case WM_KEYUP:
            if (onKeyUp(hwnd, wParam)) return 0;
            break;
        case WM_UPDATEUISTATE: {
            LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
            onUpdateUiState(hwnd, wParam);
            return r;
        }
        case WM_SETFOCUS:
            showFeedback(hwnd);
            announceFocus(hwnd, input.focus);
            return 0;
        case WM_KILLFOCUS: showFeedback(hwnd); return 0;
        case WM_GETOBJECT: return answerGetObject(hwnd, wParam, lParam);
        case kPressButtonMessage:
            pressButton(hwnd, int(wParam));
            return 0;
        case WM_ACTIVATE:
            // Back from elsewhere: the player may have moved or installed the client meanwhile.
            if (LOWORD(wParam) != WA_INACTIVE) refreshClientPresence();
            break;
        case WM_DPICHANGED: onDpiChanged(hwnd, wParam, lParam); return 0;
        case WM_APP + 1:
        case WM_APP + 2:
        case WM_APP + 3: onStateChanged(hwnd); return 0;
        case kComeForwardMessage: onComeForward(hwnd); return 0;
        case kGameEndedMessage: onGameEnded(hwnd); return 0;
        case WM_TIMER:
            if (wParam == kRealmRecheckTimer) {
                onRealmRecheckTimer();
                return 0;
            }
            if (wParam == kFeedRefreshTimer || wParam == kFeedClockTimer) {
                onFeedTimer(hwnd, wParam);
                return 0;
            }
            break;
        case WM_SIZE:
            // Back from the taskbar: a realm that was down is probed at once.
            if (wParam == SIZE_MINIMIZED) realm.minimized = true;
            if (wParam == SIZE_RESTORED && realm.minimized) {
                realm.minimized = false;
                onRealmRecheckTimer();
            }
            break;
        case kStartProbeMessage:
            startStatusCheck();
            startRealmFeed(hwnd);
            return 0;
        case kFeedArrivedMessage:
            onFeedArrived(hwnd);
            // A focused news link that went away leaves the focus on Play.
            if (input.focus >= kFirstNewsLink && !isNewsLink(input.focus)) input.focus = kButtonPlay;
            if (input.hover >= kFirstNewsLink && !isNewsLink(input.hover)) input.hover = kNoButton;
            return 0;
    }
    if (msg == taskbarButtonCreatedMessage() && msg != 0) {
        onTaskbarButtonCreated(hwnd);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

void pressButton(HWND hwnd, int button) {
    switch (button) {
        case kButtonClose: DestroyWindow(hwnd); break;
        case kButtonMinimize: ShowWindow(hwnd, SW_MINIMIZE); break;
        case kButtonRefresh: startStatusCheck(); break;
        case kButtonPlay: playClicked(); break;
        case kButtonRegister: openURL(cfgSnapshot().RegistrationURL); break;
        case kButtonWebsite: openURL(cfgSnapshot().WebsiteURL); break;
        case kButtonDiscord: openURL(cfgSnapshot().DiscordURL); break;
        case kButtonCache: clearCacheClicked(hwnd); break;
        case kButtonFolder: openClientFolder(); break;
        case kButtonSettings: showSettings(hwnd); break;
        case kButtonUpdate: updateClicked(); break;
        case kButtonRepair: runFullClientRepairAsync(); break;
        default:
            if (isNewsLink(button)) openNewsLink(button - kFirstNewsLink);
            return;
    }
    // A picker may have pointed the launcher at a client.
    if (button == kButtonPlay || button == kButtonCache || button == kButtonFolder || button == kButtonUpdate)
        refreshClientPresence();
}

int mainFocus() { return input.focus; }

void setMainFocus(HWND hwnd, int button) {
    if (controlRect(button).W == 0 || button == input.focus) return;
    input.focus = button;
    showFeedback(hwnd);
    announceFocus(hwnd, button);
}

void setWindowScaleOf(HWND hwnd, double scale) {
    setWindowScale(scale);
    remakeMainFonts();
    applySkinRegion(hwnd);
    placeTooltips(hwnd);
    InvalidateRect(hwnd, nullptr, FALSE);
}

void playClicked() {
    if (launchUnderWay) return;  // a second Play while the first is on its way does nothing
    if (pauseOrResumeDownload()) return;
    {
        std::shared_lock lock(state.RWMutex);
        if (state.clientBusy || state.updateBusy) return;
    }
    if (!clientFound()) {
        runFullClientInstallAsync();
        return;
    }
    bool updateFirst = !cfgSnapshot().UpdateManifestURL.empty();
    auto [wow, err] = getWowExecutable(true);
    if (err) {
        if (updateFirst && err.text() != "launch canceled")
            msgBox(mainHWND.load(), err.text(), tr("update.title"), MB_ICONERROR);
        return;
    }
    // Some realms allow several clients; the running one holds the files, so
    // another copy starts without an update.
    if (gameRunningFrom(path::dir(wow))) {
        if (msgBox(mainHWND.load(), tr("main.anotherCopy"), tr("main.title"), MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
        updateFirst = false;
    }
    launchUnderWay = true;
    std::thread([wow = std::move(wow), updateFirst] {
        struct Done {
            ~Done() { launchUnderWay = false; }
        } done;
        if (updateFirst) {
            // Checked and brought up to date first; the game starts only on success.
            runTask("client update", [&] { runUpdateJob(wow, false, true); });
            return;
        }
        runTask("game launch", [&] {
            // The game never starts on a client that an interrupted update left half-changed.
            if (Error e = recoverInterruptedUpdates()) {
                setState(tr("update.checkFailed"));
                msgBox(mainHWND.load(), tr("update.failed", {e.text()}), tr("update.title"), MB_ICONERROR);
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
        msgBox(hwnd, tr("main.uiRecovered", {log}), tr("main.title"), MB_ICONERROR);
        return 0;
    }
}

}  // namespace vdl
