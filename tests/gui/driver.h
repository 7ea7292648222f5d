#pragma once
// Drives a real VendralLauncher.exe from another process: a private folder
// with its own settings, home and work folders; its windows found by class;
// clicks at skin coordinates; its message boxes read and answered; its pixels
// read from the screen.
#include <windows.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace vdl::gui {

using namespace std::chrono_literals;

struct Box {
    HWND hwnd = nullptr;
    std::string title, text;
    HWND owner = nullptr;
    bool hasYesNo = false;
};

// The folder picker: the item dialog (address, navigation pane, a "File name"
// line taking a folder's name), or the old browser with its tree of folders.
struct Browser {
    HWND hwnd = nullptr, edit = nullptr;
    HWND owner = nullptr;
    std::string title;
};

struct Launcher {
    test::TempDir root{"gui"};
    std::string app, home, local, roaming, desktopClient;
    PROCESS_INFORMATION pi{};
    HWND hwnd = nullptr;

    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    std::string configPath() const { return app + "\\launcher.config.json"; }
    std::string crashLog() const { return local + "\\Vendral\\Updater\\logs\\launcher-crash.log"; }
    // Puts the stand-in Wow.exe (with Data\enUS) into `folder`.
    void installClient(const std::string& folder);
    // Starts the launcher (or the test-hooks copy) with `env` added; waits for its window.
    bool start(bool testHooks = false, const std::map<std::string, std::string>& env = {});
    // The built launcher that start() copies in; empty: by testHooks.
    std::string builtName;
    // Starts the executable the folder holds now, without copying one in.
    bool startInstalled(const std::map<std::string, std::string>& env = {});
    // Follows the launcher that this one started in its place (a self-update):
    // from now on the driver's process and main window are those of `pid`.
    bool follow(DWORD pid);
    bool running(std::chrono::milliseconds wait = 0ms);
    // Starts the copied launcher once more, as a player would, and waits for
    // that process to end; its exit code, or STILL_ACTIVE when it did not end.
    DWORD startAgain(std::chrono::milliseconds wait = 20s);
    // A key pressed and released in the launcher's focused window.
    void key(WORD vk) const;
    // Ends the launcher the way a crash or a power cut would; start() may follow.
    void terminate();
    DWORD exitCode();

    // Skin point to window point, at the scale of the last main window found
    // (its width over the skin's 1536).
    static POINT toWindow(int x, int y);
    static double scale();
    // A press and release at a skin point, as the mouse would deliver them.
    void click(int x, int y);
    // Posts a repaint message (WM_APP + 1 to + 3) and lets the paint reach the screen.
    void repaint(UINT msg = WM_APP + 2);
    RECT windowRect() const;

    std::vector<Box> boxes() const;
    // The first box not in `seen`, within `timeout`.
    Box waitBox(std::chrono::milliseconds timeout = 15s);
    void answer(const Box& b, int id);
    // The first folder picker not yet closed, within `timeout`.
    Browser waitBrowser(std::chrono::milliseconds timeout = 15s);
    // Presses OK or Cancel and waits until the picker is gone.
    void close(const Browser& b, int id);
    // Types a folder's name (relative to the folder the picker shows) and presses OK.
    void choose(const Browser& b, const std::string& name);
    HWND findWindow(const wchar_t* cls, std::chrono::milliseconds timeout = 10s) const;
    int countWindows(const wchar_t* cls) const;
};

// The first visible window of class `cls` of any process, within `timeout`:
// for a launcher that something other than the driver started.
HWND findAnyWindow(const wchar_t* cls, std::chrono::milliseconds timeout = 10s);
// True once the main window's first paint has reached the screen, within `timeout`.
bool firstPaintShown(HWND hwnd, std::chrono::milliseconds timeout = 20s);

// The screen's pixels of a window (client area = whole window here).
struct Capture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0x00RRGGBB
    COLORREF at(int x, int y) const;
};
Capture capture(HWND hwnd);
Capture captureRect(int x, int y, int w, int h);
// The screen pixels of a rectangle given in skin coordinates, and the colour of the status dot.
Capture skinRect(const Launcher& l, int x, int y, int w, int h);
COLORREF statusDot(const Launcher& l);
// Writes a capture as a 24-bit BMP (for the screenshots in docs/).
void saveBMP(const Capture& c, const std::string& path);
bool colorNear(COLORREF a, COLORREF b, int tolerance = 3);

// Waits until `pred` holds, polling; false on time-out.
template <class F>
bool waitUntil(F pred, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        Sleep(50);
    }
    return pred();
}

// A TCP listener on 127.0.0.1 that accepts nothing (connections queue up).
struct Listener {
    uintptr_t sock = ~uintptr_t(0);
    int port = 0;
    Listener();
    // On `fixedPort` (a realm coming up where the launcher looks for it).
    explicit Listener(int fixedPort);
    ~Listener();
};
// A TCP listener whose queue is full: a connection attempt to it goes
// unanswered until the caller's own time-out.
struct StalledListener {
    uintptr_t sock = ~uintptr_t(0);
    int port = 0;
    std::vector<uintptr_t> fillers;
    StalledListener();
    ~StalledListener();
    // True when a fresh connection attempt gets no answer within `wait`.
    bool stalls(std::chrono::milliseconds wait = 500ms) const;
};
// True when a connection to 127.0.0.1 at `port` is accepted within `wait`.
bool connects(int port, std::chrono::milliseconds wait = 3s);
// A port with nothing listening on it.
int closedPort();

}  // namespace vdl::gui
