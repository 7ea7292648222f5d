#include "cmd/launcher/startup.h"

#include <mutex>
#include <shared_mutex>

#include "client/location.h"
#include "client/probe.h"
#include "cmd/launcher/instance.h"
#include "cmd/launcher/selfswap.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/win.h"
#include "base/winerr.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "installer/sync.h"
#include "ui/gdi.h"
#include "ui/keptframe.h"
#include "ui/paint.h"
#include "ui/resources.h"
#include "ui/settings.h"
#include "ui/skin.h"
#include "updater/selfupdate.h"

#include "lang/lang.h"

namespace vdl {

namespace {

void step(const char* name) { startupStep(name); }

WNDPROC mainWndProcPtr = nullptr;
WNDPROC settingsWndProcPtr = nullptr;

// Releases the fonts and brushes on every way out of run().
struct GdiLifetime {
    GdiLifetime() { initGDI(); }
    ~GdiLifetime() { cleanupGDI(); }
    GdiLifetime(const GdiLifetime&) = delete;
    GdiLifetime& operator=(const GdiLifetime&) = delete;
};

void useFoundClient() {
    auto [wow, err] = getWowExecutable(false);
    {
        std::unique_lock lock(state.RWMutex);
        state.clientPresent = !err;
    }
    if (err) {
        // Nothing found: the settings file stays as it is.
        if (clientInstallInterrupted()) setState(tr("install.interrupted"));
        return;
    }
    {
        std::lock_guard lock(cfgLock);
        cfg.WowPath = wow;
        cfg.ClientInstallPath = path::dir(wow);
        cfg.ClientInstallPathChosen = true;
    }
    (void)saveConfig();  // a failure to save is not a start-up failure
}

// The Windows system message for a failed call, keeping its code.
Error systemError(DWORD code) {
    return Error{std::make_shared<const ErrorNode>(ErrorNode{systemMessage(code), nullptr, code})};
}

}  // namespace

Error registerWindowClass(const wchar_t* name, WNDPROC proc, HBRUSH bg) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResourceId));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.style = 0;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = bg;
    wc.lpszClassName = name;
    if (!RegisterClassExW(&wc)) return systemError(GetLastError());
    return {};
}

Error createMainWindow(const Placement& place) {
    // The system menu gives Alt+Space its Move, Minimise and Close.
    HWND h = CreateWindowExW(WS_EX_APPWINDOW, mainClassName, L"Vendral Launcher",
                             WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU, place.x, place.y, windowW, windowH, nullptr,
                             nullptr, nullptr, nullptr);
    if (!h) return systemError(GetLastError());
    step("window created");
    mainHWND = h;
    publishMainWindow(h);
    // The shape kept with the frame, once its pixels held; else the skin is
    // decoded for it now.
    settleKeptFrame();
    applySkinRegion(h);
    step("region");
    ShowWindow(h, SW_SHOW);
    UpdateWindow(h);
    tellSettingsMoved(h);  // start-up's save of a found client may have moved them
    return {};
}

Error run(WNDPROC mainProc) {
    auto [exe, err] = executablePath();
    if (err) return err;
    // A second start from this folder hands over to the running launcher.
    if (!claimLauncherFolder(exe)) return {};
    tidyLauncherFiles(exe);
    swapLauncher = swapLauncherExecutable;
    step("folder claimed");
    // The display is readied on a second thread while the settings are read and
    // the skin is decoded; every way out waits for that thread.
    // Its thread then does the first realm check, which starts after the first paint.
    afterFramePreparation = [] { runTask("realm probe", [] { (void)serveStatusCheck(std::chrono::seconds(60)); }); };
    struct FramePreparation {
        FramePreparation() { startFramePreparation(); }
        ~FramePreparation() { waitForFramePreparation(); }
        FramePreparation(const FramePreparation&) = delete;
        FramePreparation& operator=(const FramePreparation&) = delete;
    } framePreparation;
    launcherDir = path::dir(exe);
    configPath = path::join({launcherDir, "launcher.config.json"});
    loadConfig();
    useLanguageSetting();
    step("settings read");
    useFoundClient();
    step("client looked up");
    initSkinSize();
    // The scale is known before the kept frame is made for it.
    Placement place = choosePlacement();
    step("placement chosen");
    // A start after the first at this size takes the skin as the last one scaled
    // it; its pixels are read on the second thread while the window is made.
    if (loadKeptFrameHead()) {
        step("kept frame found");
    } else {
        (void)ensureSkinDecoded();
        step("skin decoded");
    }
    skinDecoded();
    step("frame prepared");
    GdiLifetime gdi;
    step("fonts and brushes");
    mainWndProcPtr = mainProc;
    settingsWndProcPtr = settingsWndProc;
    if (Error e = registerWindowClass(mainClassName, mainWndProcPtr, brushBg)) return e;
    if (Error e = registerWindowClass(settingsClassName, settingsWndProcPtr, brushBg)) return e;
    step("classes registered");
    if (Error e = createMainWindow(place)) return e;
    announceLauncherUp();
    MSG msg;
    for (;;) {
        BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (static_cast<int32_t>(r) == -1) return systemError(GetLastError());
        if (r == 0) return {};
        // The settings window is a dialog: Tab, Enter and Esc work there.
        if (settingsHWND && IsDialogMessageW(settingsHWND, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int launcherMain(WNDPROC mainProc) {
    step("entry");
    installCrashHandlers();
    step("crash handlers");
    try {
        if (Error err = run(mainProc)) msgBox(nullptr, err.text(), tr("main.title"), MB_ICONERROR);
    } catch (...) {
        std::string log = launcherCrashLog("top-level launcher", currentFailureText());
        msgBox(nullptr, tr("main.recovered", {log}), tr("main.title"), MB_ICONERROR);
    }
    return 0;
}

}  // namespace vdl
