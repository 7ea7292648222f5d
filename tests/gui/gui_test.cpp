// End-to-end tests of the real launcher: started from a private folder under
// Wine, clicked with mouse messages, its boxes answered, its pixels read.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "tests/gui/driver.h"
#include "tests/support/httpserver.h"
#include "ui/framefile.h"

namespace vdl::gui {
namespace {

// Skin points: the centres of the buttons and a few other places.
struct SkinPoint {
    int x, y;
};
constexpr SkinPoint kClose{1413, 129}, kMin{1349, 131}, kRefresh{640, 777}, kPlay{1084, 563},
    kRegister{876, 700}, kCache{876, 758}, kSettings{1277, 758}, kUpdate{937, 816}, kRepair{1238, 816};
constexpr COLORREF kOnline = 0x006CD543, kStarting = 0x002DA6D9, kChecking = 0x00287DA2, kOffline = 0x003C4AB6;

void click(Launcher& l, SkinPoint p) { l.click(p.x, p.y); }

// Settings with the realm on 127.0.0.1 at the given ports, and `extra` members.
std::string realmConfig(int authPort, int worldPort, const std::string& extra = "") {
    return "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(authPort) +
           ",\n  \"WorldPort\": " + std::to_string(worldPort) + extra + "\n}\n";
}

std::string config(const std::string& extra = "") { return realmConfig(closedPort(), closedPort(), extra); }

// The play caption; the realm status headline; the whole status panel.
Capture caption(const Launcher& l) { return skinRect(l, 968, 535, 350, 42); }
Capture statusHeadline(const Launcher& l) { return skinRect(l, 357, 742, 205, 30); }
Capture statusPanel(const Launcher& l) { return skinRect(l, 322, 741, 245, 79); }

// The window as a player sees it, without the pointer's hover mark.
void saveScreenshot(HWND hwnd, const char* name) {
    std::string dir = getEnv("VDL_SCREENSHOT_DIR");
    if (dir.empty()) return;
    SetCursorPos(0, 0);
    Sleep(300);
    saveBMP(capture(hwnd), path::join({dir, name}));
}

// One member of the settings file, or null.
JsonValue setting(const Launcher& l, const std::string& key) {
    auto [doc, err] = parseJson(test::readAll(l.configPath()));
    for (const auto& [k, v] : doc.members)
        if (k == key) return v;
    return {};
}

HWND settingsField(HWND settings, int id) { return GetDlgItem(settings, id); }

void setField(HWND settings, int id, const std::string& text) {
    SendMessageW(settingsField(settings, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(toWide(text).c_str()));
}

void press(HWND settings, int id) { PostMessageW(settingsField(settings, id), BM_CLICK, 0, 0); }

std::string fieldText(HWND settings, int id) {
    wchar_t buf[512] = {};
    SendMessageW(settingsField(settings, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf));
    return toUtf8(buf);
}

TEST(Gui, FirstStartWithoutSettingsOrClient) {
    Launcher l;
    ASSERT_TRUE(l.start());
    RECT r = l.windowRect();
    EXPECT_EQ(r.right - r.left, 1152);
    EXPECT_EQ(r.bottom - r.top, 768);
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(r.left, std::max(0, (sw - 1152) / 2));
    EXPECT_EQ(r.top, std::max(0, (sh - 768) / 2));

    // Shaped: the transparent corners are not part of the window.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(GetWindowRgn(l.hwnd, rgn), COMPLEXREGION);
    EXPECT_FALSE(PtInRegion(rgn, 6, 6));
    EXPECT_FALSE(PtInRegion(rgn, 1146, 762));
    EXPECT_TRUE(PtInRegion(rgn, 576, 400));
    EXPECT_TRUE(PtInRegion(rgn, 30, 384));
    DeleteObject(rgn);

    // The caption follows the client's presence, which the launcher looks up
    // when it is activated (never while painting): the install caption now, the
    // launch caption once Wow.exe appears in the default folder, and back.
    Capture install = caption(l);
    l.installClient(l.desktopClient);
    l.repaint(WM_APP + 1);
    EXPECT_EQ(caption(l).px, install.px) << "a repaint alone does not look at the disk";
    PostMessageW(l.hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(waitUntil([&] { return caption(l).px != install.px; }, 5s));
    (void)removeAll(l.desktopClient);
    PostMessageW(l.hwnd, WM_ACTIVATE, WA_CLICKACTIVE, 0);
    EXPECT_TRUE(waitUntil([&] { return caption(l).px == install.px; }, 5s));
    int ink = 0;
    for (uint32_t p : install.px) ink += ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200;
    EXPECT_GT(ink, 30) << "the caption is drawn in its light colour";

    EXPECT_FALSE(fileExists(l.configPath())) << "no settings file on a start without a client";

    // Screen readers ask for the client area's object; Wine cannot carry it to
    // this process, but the window's answer (the object, or why it could not be
    // handed over) is not the empty one of a window without it.
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(l.hwnd, WM_GETOBJECT, 0, LPARAM(OBJID_CLIENT), SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_NE(answer, 0u);

    // A button acts only when released over itself: pressed on minimise and
    // released on close, nothing happens; pressed and released on close, it closes.
    POINT down = Launcher::toWindow(kMin.x, kMin.y), up = Launcher::toWindow(kClose.x, kClose.y);
    PostMessageW(l.hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(down.x, down.y));
    PostMessageW(l.hwnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(up.x, up.y));
    PostMessageW(l.hwnd, WM_LBUTTONUP, 0, MAKELPARAM(up.x, up.y));
    EXPECT_TRUE(l.running(1500ms));
    EXPECT_FALSE(IsIconic(l.hwnd));
    click(l, kClose);
    EXPECT_FALSE(l.running(10s));
    EXPECT_EQ(l.exitCode(), 0u);
}

TEST(Gui, ClientOnDesktopIsSavedAndPlayLaunchesIt) {
    Launcher l;
    l.installClient(l.desktopClient);
    Listener auth, world;
    test::writeAll(l.configPath(), realmConfig(auth.port, world.port, ",\n  \"LaunchArguments\": \"-console\""));
    std::string record = l.root / "wow-record.txt", starts = l.root / "wow-starts.txt", hold = l.root / "playing";
    // The game keeps running until the test ends: the launcher stays minimised meanwhile.
    test::writeAll(hold, "");
    ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}, {"VDL_FAKEWOW_STARTS", starts}, {"VDL_FAKEWOW_HOLD", hold}}));

    EXPECT_EQ(setting(l, "WowPath").text, path::join({l.desktopClient, "Wow.exe"}));
    EXPECT_TRUE(setting(l, "ClientInstallPathChosen").boolean);
    EXPECT_EQ(setting(l, "ClientInstallPath").text, l.desktopClient);

    // Both realm services answer: the status dot turns the online colour.
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOnline); }, 8s)) << std::hex << statusDot(l);
    saveScreenshot(l.hwnd, "main-idle.bmp");

    // No update manifest: the default one is cleared in Settings for this run.
    click(l, kSettings);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    setField(s, 2009, "");
    press(s, 2013);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));

    // A double click on Play starts the game once: the second press comes while the launch is on its way.
    click(l, kPlay);
    click(l, kPlay);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 15s));
    Sleep(1500);
    EXPECT_EQ(test::readAll(starts), "started\n");
    std::string rec = test::readAll(record);
    EXPECT_NE(rec.find("cwd=" + l.desktopClient), std::string::npos) << rec;
    EXPECT_NE(rec.find("arg=-console\n"), std::string::npos) << rec;
    EXPECT_EQ(test::readAll(l.desktopClient + "\\Data\\enUS\\realmlist.wtf"), "set realmlist 127.0.0.1\r\n");
    EXPECT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 5s)) << "the launcher minimises itself";
    (void)removePath(hold);
}

TEST(Gui, OnlyTheAuthServiceMeansStarting) {
    Launcher l;
    Listener auth;
    const int worldPort = closedPort();
    test::writeAll(l.configPath(), realmConfig(auth.port, worldPort));
    ASSERT_TRUE(l.start());
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kStarting); }, 8s)) << std::hex << statusDot(l);
    // The world service comes up: only a new probe sees it, and within the next
    // minute nothing but Refresh probes again.
    Listener world(worldPort);
    ASSERT_EQ(world.port, worldPort);
    click(l, kRefresh);
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOnline); }, 8s)) << std::hex << statusDot(l);
}


TEST(Gui, SettingsRefuseBadInputAndSaveGoodInput) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());
    click(l, kSettings);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    EXPECT_FALSE(IsWindowEnabled(l.hwnd)) << "the main window waits while settings are open";
    Sleep(300);
    saveScreenshot(s, "settings.bmp");

    // A second press on Settings brings the open window forward instead of another.
    click(l, kSettings);
    Sleep(500);
    EXPECT_EQ(l.countWindows(L"VendralSettingsNative"), 1);

    const std::string before = test::readAll(l.configPath());
    struct Case {
        const char* realm;
        const char* auth;
        const char* text;
    } refused[] = {
        {"bad host", "3724", "Enter a valid realm hostname or IP address."},
        {"127.0.0.1", "0", "Enter valid auth/world ports (1-65535)."},
        {"127.0.0.1", "65536", "Enter valid auth/world ports (1-65535)."},
        {"127.0.0.1", "abc", "Enter valid auth/world ports (1-65535)."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.auth);
        setField(s, 2001, c.realm);
        setField(s, 2002, c.auth);
        press(s, 2013);
        Box b = l.waitBox();
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, "Vendral Settings");
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.owner, s);
        l.answer(b, IDOK);
        EXPECT_TRUE(IsWindow(s)) << "the window stays open with the input";
    }
    EXPECT_EQ(test::readAll(l.configPath()), before);

    setField(s, 2001, " logon.example.org ");
    setField(s, 2002, " +3724 ");
    press(s, 2010);  // the automatic-check box toggles itself
    press(s, 2011);
    Sleep(300);
    press(s, 2013);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    std::string saved = test::readAll(l.configPath());
    EXPECT_NE(saved.find("\"RealmAddress\": \"logon.example.org\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"AuthPort\": 3724"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"AutoCheckUpdates\": true"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"ClearCacheOnLaunch\": true"), std::string::npos) << saved;
    EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(l.hwnd) != FALSE; }, 5s));
}

TEST(Gui, SettingsCancelLeavesTheFileAlone) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    const std::string before = test::readAll(l.configPath());
    ASSERT_TRUE(l.start());
    click(l, kSettings);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    setField(s, 2001, "changed.example.org");
    press(s, 2014);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(l.hwnd) != FALSE; }, 5s));
    EXPECT_EQ(test::readAll(l.configPath()), before);
    // Opened again, it shows the saved value, not the cancelled one.
    click(l, kSettings);
    s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    EXPECT_EQ(fieldText(s, 2001), "127.0.0.1");
}

TEST(Gui, CacheButtonAsksFirst) {
    Launcher l;
    l.installClient(l.desktopClient);
    std::string cache = l.desktopClient + "\\Cache";
    test::writeAll(cache + "\\WDB\\creaturecache.wdb", "x");
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());

    click(l, kCache);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Clear World of Warcraft Cache");
    EXPECT_EQ(b.text, "Delete the client Cache folder? The game will rebuild it the next time it starts.");
    EXPECT_TRUE(b.hasYesNo);
    EXPECT_EQ(b.owner, l.hwnd);
    l.answer(b, IDNO);
    Sleep(300);
    EXPECT_TRUE(pathExists(cache)) << "No keeps the folder";

    click(l, kCache);
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    l.answer(b, IDYES);
    EXPECT_TRUE(waitUntil([&] { return !pathExists(cache); }, 5s));
}

// A link opens only as a web page: a blank one gets a notice, any other
// scheme a warning that names it, and nothing is started.
TEST(Gui, LinksOpenOnlyAsWebPages) {
    struct Case {
        const char* link;
        const char* text;
        UINT icon;
    } cases[] = {
        {"   ", "This link has not been configured yet.", MB_ICONINFORMATION},
        {"file:///C:/windows/system32/calc.exe",
         "This link was not opened: it uses the \"file:\" scheme. Only http:// and https:// links are opened.\n\n"
         "file:///C:/windows/system32/calc.exe",
         MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Launcher l;
        test::writeAll(l.configPath(), config(",\n  \"RegistrationUrl\": " + jsonQuote(c.link)));
        ASSERT_TRUE(l.start());
        click(l, kRegister);
        Box b = l.waitBox();
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, "Vendral Launcher");
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.owner, l.hwnd);
        l.answer(b, IDOK);
    }
}

// Settings in a folder that cannot be written go to the roaming profile, the
// player is told once, and the launcher reads them from there afterwards.
TEST(Gui, SettingsThatCannotBeWrittenBesideTheLauncherGoToAppData) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    const std::string before = test::readAll(l.configPath());
    ASSERT_TRUE(l.start());
    // A folder where the save writes its new file: opening it for writing is
    // refused with "access denied", as in a folder under Program Files (the
    // tests run as root, whom Unix permissions would not stop).
    ASSERT_FALSE(makeDirs(l.configPath() + ".tmp-" + std::to_string(l.pi.dwProcessId)));
    click(l, kSettings);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    setField(s, 2001, "moved.example.org");
    press(s, 2013);
    // One folder of the roaming profile per launcher folder, named by its identity.
    const std::string id = "id:" + fileIdentity(l.app).value;
    const std::string moved =
        l.roaming + "\\Vendral\\" + sha256Hex(id.data(), id.size()).substr(0, 16) + "\\launcher.config.json";
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Settings");
    EXPECT_EQ(b.text, "The launcher's folder cannot be written, so your settings were saved to:\n\n" + moved +
                          "\n\nThe launcher reads them from there from now on.");
    l.answer(b, IDOK);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_NE(test::readAll(moved).find("\"RealmAddress\": \"moved.example.org\""), std::string::npos);
    EXPECT_EQ(test::readAll(l.configPath()), before);

    // A second save goes there without a word; so does the next start's reading.
    click(l, kSettings);
    s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    setField(s, 2001, "again.example.org");
    press(s, 2013);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_TRUE(l.boxes().empty());
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));
    // Still unwritable for the next start (its process has another id): its write test is refused too.
    ASSERT_FALSE(makeDirs(l.configPath() + ".write-test"));
    ASSERT_TRUE(l.start());
    click(l, kSettings);
    s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    EXPECT_EQ(fieldText(s, 2001), "again.example.org");
}

// The keyboard alone: Enter presses the start button, Tab walks the buttons in
// reading order from it and Enter opens Settings; there Esc cancels and Enter saves.
TEST(Gui, KeyboardReachesEveryButton) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    const std::string before = test::readAll(l.configPath());
    ASSERT_TRUE(l.start());
    // Play, Register, Website, Discord, Refresh, Clear Cache, Client Folder, Settings.
    for (int i = 0; i < 7; ++i) l.key(VK_TAB);
    l.key(VK_RETURN);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    setField(s, 2001, "cancelled.example.org");
    l.key(VK_ESCAPE);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_EQ(test::readAll(l.configPath()), before);

    ASSERT_TRUE(waitUntil([&] { return IsWindowEnabled(l.hwnd) != FALSE; }, 5s));
    l.key(VK_RETURN);  // the focus stayed on Settings
    s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    EXPECT_EQ(fieldText(s, 2001), "127.0.0.1");
    setField(s, 2001, "keyboard.example.org");
    l.key(VK_TAB);  // to the auth port; Enter saves from any field
    l.key(VK_RETURN);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_NE(test::readAll(l.configPath()).find("\"RealmAddress\": \"keyboard.example.org\""), std::string::npos);

    // A fresh start: Enter is Play, which updates and launches the client found on the Desktop.
    Launcher other;
    other.installClient(other.desktopClient);
    test::HttpServer srv;
    srv.on("/update.json", test::serveBody(R"({"version":"1","files":[]})"));
    ASSERT_TRUE(srv.start());
    test::writeAll(other.configPath(), config(",\n  \"UpdateManifestUrl\": \"" + srv.url("/update.json") + "\""));
    std::string record = other.root / "wow-record.txt";
    ASSERT_TRUE(other.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
    other.key(VK_RETURN);
    EXPECT_TRUE(waitUntil([&] { return fileExists(record); }, 15s));
}

// A second start from the same folder brings the first launcher back and ends
// with 0; a launcher in another folder runs beside it.
TEST(Gui, SecondStartBringsTheFirstForward) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());
    click(l, kMin);
    ASSERT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 5s));
    EXPECT_EQ(l.startAgain(), 0u);
    EXPECT_TRUE(waitUntil([&] { return !IsIconic(l.hwnd); }, 5s)) << "restored";
    EXPECT_EQ(l.countWindows(L"VendralLauncherNative"), 1);
    EXPECT_TRUE(l.running());

    Launcher elsewhere;
    test::writeAll(elsewhere.configPath(), config());
    ASSERT_TRUE(elsewhere.start());
    EXPECT_TRUE(l.running());
    EXPECT_TRUE(elsewhere.running());
}

// A real drag with the mouse: the top band moves the window, the rest does not.
void drag(const Launcher& l, SkinPoint from, int dx, int dy) {
    RECT r = l.windowRect();
    POINT p = Launcher::toWindow(from.x, from.y);
    SetCursorPos(r.left + p.x, r.top + p.y);
    Sleep(100);
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    SendInput(1, &in, sizeof in);
    Sleep(200);
    for (int i = 1; i <= 10; ++i) {
        SetCursorPos(r.left + p.x + dx * i / 10, r.top + p.y + dy * i / 10);
        INPUT mv{};
        mv.type = INPUT_MOUSE;
        mv.mi.dwFlags = MOUSEEVENTF_MOVE;
        SendInput(1, &mv, sizeof mv);
        Sleep(30);
    }
    in.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(1, &in, sizeof in);
    Sleep(400);
}

TEST(Gui, DragBandMovesTheWindowAndMinimiseWorks) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());
    SetForegroundWindow(l.hwnd);
    RECT before = l.windowRect();
    drag(l, {300, 221}, 60, 40);  // just below the band: stays
    RECT same = l.windowRect();
    EXPECT_EQ(same.left, before.left);
    EXPECT_EQ(same.top, before.top);
    drag(l, {700, 120}, -80, -50);
    RECT after = l.windowRect();
    EXPECT_EQ(after.left, before.left - 80);
    EXPECT_EQ(after.top, before.top - 50);

    click(l, kMin);
    EXPECT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 5s));
    EXPECT_TRUE(l.running());
}

// The window opens where the player left it when that place is on a screen,
// and centred otherwise; the place is kept in the work folder, never in the settings.
TEST(Gui, PlaceIsKeptBetweenStarts) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    const std::string settings = test::readAll(l.configPath());
    ASSERT_TRUE(l.start());
    const RECT centred = l.windowRect();
    SetWindowPos(l.hwnd, nullptr, centred.left - 120, centred.top - 70, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(waitUntil([&] { return l.windowRect().left == centred.left - 120; }, 5s));
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));
    auto [entries, err] = readDir(l.local + "\\Vendral\\Updater");
    ASSERT_FALSE(err);
    std::string kept;
    for (const auto& e : entries)
        if (startsWith(e.name, "window-")) kept = l.local + "\\Vendral\\Updater\\" + e.name;
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(test::readAll(l.configPath()), settings);

    ASSERT_TRUE(l.start());
    EXPECT_EQ(l.windowRect().left, centred.left - 120);
    EXPECT_EQ(l.windowRect().top, centred.top - 70);
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));

    // A place on a monitor that is gone.
    test::writeAll(kept, "{\"x\": -5000, \"y\": 300}");
    ASSERT_TRUE(l.start());
    EXPECT_EQ(l.windowRect().left, centred.left);
    EXPECT_EQ(l.windowRect().top, centred.top);
}

// A later start at the same size shows the skin exactly as the first one scaled
// it, read from the frame that start kept in the work folder: a kept frame
// whose pixels were changed (and sealed again) is what the window shows, and
// one that fails its digest is ignored and written afresh.
TEST(Gui, ALaterStartShowsTheFrameTheFirstKept) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());
    const Capture first = capture(l.hwnd);
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));
    std::string kept;
    for (const auto& e : readDir(l.local + "\\Vendral\\Updater").value)
        if (startsWith(e.name, "frame-")) kept = l.local + "\\Vendral\\Updater\\" + e.name;
    ASSERT_FALSE(kept.empty()) << "the first start keeps its frame";
    const std::string bytes = test::readAll(kept);
    auto [frame, err] = decodeFrameFile(bytes);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(frame.width, first.w);
    ASSERT_EQ(frame.height, first.h);

    // A block of the kept skin away from everything drawn over it, painted magenta.
    const RECT block{20, 300, 200, 400};
    std::string pixels(frame.pixels);
    for (LONG y = block.top; y < block.bottom; ++y)
        for (LONG x = block.left; x < block.right; ++x)
            std::memcpy(pixels.data() + (size_t(y) * frame.width + x) * 4, "\xFF\x00\xFF\x00", 4);
    FrameFile changed = frame;
    changed.pixels = pixels;
    test::writeAll(kept, encodeFrameFile(changed));
    auto inShape = [&](LONG x, LONG y) {
        for (size_t i = 0; i + 3 < frame.region.size(); i += 4)
            if (frame.region[i] <= x && x < frame.region[i + 2] && frame.region[i + 1] <= y && y < frame.region[i + 3])
                return true;
        return false;
    };
    ASSERT_TRUE(l.start());
    const Capture second = capture(l.hwnd);
    int shown = 0;
    for (LONG y = block.top; y < block.bottom; ++y)
        for (LONG x = block.left; x < block.right; ++x)
            if (inShape(x, y)) {
                EXPECT_EQ(second.px[size_t(y) * second.w + x], 0xFF00FFu) << x << "," << y;
                ++shown;
            }
    EXPECT_GT(shown, 0) << "the block lies inside the window's shape";
    EXPECT_EQ(test::readAll(kept), encodeFrameFile(changed)) << "a kept frame that was used is not written again";
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));

    // One byte off: the digest fails, the skin is scaled again and kept afresh.
    std::string broken = bytes;
    broken[broken.size() / 2] ^= 1;
    test::writeAll(kept, broken);
    ASSERT_TRUE(l.start());
    const Capture third = capture(l.hwnd);
    for (LONG y = block.top; y < block.bottom; ++y)
        for (LONG x = block.left; x < block.right; ++x)
            ASSERT_EQ(third.px[size_t(y) * third.w + x], first.px[size_t(y) * first.w + x]) << x << "," << y;
    click(l, kClose);
    ASSERT_FALSE(l.running(10s));
    EXPECT_EQ(test::readAll(kept), bytes) << "the same frame, kept again";
}

// Faults no catch can handle, on the UI thread (in the click handler) and on a
// background task, and std::terminate: the log's stack starts at the faulting function, not at the
// code that caught it; the box names the log; once it is closed the process
// ends, with a minidump beside the log. A stack overflow must not hang it.
TEST(Gui, CrashesLeaveALogThatNamesTheFaultingFunction) {
    struct Case {
        const char* fault;
        const char* context;
        const char* recovered;
        bool waitForEnd;  // the minidump takes Wine many seconds: one case waits for it
        bool faultingFrame = true;
    } cases[] = {
        {"access-violation", "Context: unhandled fault on the UI thread\r\n",
         "Recovered: access violation writing address 0x0000000000000010\r\n", true},
        {"task-access-violation", "Context: unhandled fault on background thread ",
         "Recovered: access violation writing address 0x0000000000000010\r\n", false},
        {"stack-overflow", "Context: unhandled fault on the UI thread\r\n", "Recovered: stack overflow\r\n", false},
        // A C++ failure that leaves a thread: its stack starts in the terminate handler.
        {"thread-exception", "Context: unhandled fault on background thread ",
         "Recovered: std::terminate called after an uncaught failure: injected failure that leaves a thread\r\n",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Launcher l;
        test::writeAll(l.configPath(), config());
        const std::string mark = l.root / "fault-mark.txt";
        ASSERT_TRUE(l.start(true, {{"VDL_TEST_FAULT", c.fault}, {"VDL_TEST_FAULT_MARK", mark}}));
        click(l, kRefresh);
        Box b = l.waitBox();
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, "Vendral Launcher");
        EXPECT_EQ(b.owner, nullptr);
        const std::string prefix = "The launcher recovered from an unexpected error.\n\nDiagnostic log:\n";
        ASSERT_TRUE(startsWith(b.text, prefix)) << b.text;
        EXPECT_TRUE(equalFold(path::clean(b.text.substr(prefix.size())), path::clean(l.crashLog()))) << b.text;

        std::string log = test::readAll(l.crashLog());
        EXPECT_NE(log.find(c.context), std::string::npos) << log;
        EXPECT_NE(log.find(c.recovered), std::string::npos) << log;
        if (!c.faultingFrame) continue;
        // The first frame: the faulting function's module, at an offset inside that small function.
        size_t at = log.find("\r\n\r\n  #00 ");
        ASSERT_NE(at, std::string::npos) << log;
        std::string first = log.substr(at + 4, log.find("\r\n", at + 4) - at - 4);
        const std::string module = "  #00 VendralLauncher.exe+0x";  // the test-hooks copy, under the shipped name
        ASSERT_TRUE(startsWith(first, module)) << first;
        unsigned long long offset = std::stoull(first.substr(module.size()), nullptr, 16);
        unsigned long long function = std::stoull(test::readAll(mark), nullptr, 16);
        EXPECT_GE(offset, function) << first;
        EXPECT_LT(offset, function + 0x60) << first;

        l.answer(b, IDOK);
        if (!c.waitForEnd) continue;
        EXPECT_TRUE(waitUntil([&] { return !l.running(); }, 40s));
        EXPECT_EQ(l.exitCode(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
        std::string dump = test::readAll(path::join({path::dir(l.crashLog()), "launcher-crash.dmp"}));
        EXPECT_EQ(dump.substr(0, 4), "MDMP");
        EXPECT_GT(dump.size(), 1000u);
    }
}

TEST(Gui, FaultInAClickHandlerIsLoggedAndTheWindowStays) {
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_FAULT", "click"}}));
    click(l, kRefresh);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Launcher");
    EXPECT_EQ(b.owner, l.hwnd);
    const std::string prefix = "The launcher recovered from an internal UI error instead of closing.\n\nDiagnostic log:\n";
    ASSERT_TRUE(startsWith(b.text, prefix)) << b.text;
    std::string logPath = b.text.substr(prefix.size());
    EXPECT_TRUE(equalFold(path::clean(logPath), path::clean(l.crashLog()))) << logPath;
    l.answer(b, IDOK);
    std::string log = test::readAll(l.crashLog());
    EXPECT_NE(log.find("Context: main window message 0x202\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Recovered: injected fault in a click handler\r\n"), std::string::npos) << log;
    EXPECT_TRUE(l.running(500ms));
    EXPECT_TRUE(IsWindow(l.hwnd));

    // A second fault appends a second entry.
    click(l, kRefresh);
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    l.answer(b, IDOK);
    log = test::readAll(l.crashLog());
    size_t first = log.find("Context: main window message 0x202");
    EXPECT_NE(log.find("Context: main window message 0x202", first + 1), std::string::npos);
}

// One file of a full-client manifest: its path in the client, where `srv` serves it, its bytes.
struct ClientEntry {
    std::string path, url, body;
};

std::string fullClientManifest(const test::HttpServer& srv, const std::vector<ClientEntry>& files) {
    std::string out = "{\"type\":\"vendral-full-client\",\"version\":\"1\",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i) {
        const ClientEntry& f = files[i];
        out += std::string(i ? "," : "") + "{\"path\":\"" + f.path + "\",\"url\":\"" + srv.url(f.url) +
               "\",\"sha256\":\"" + sha256Hex(f.body.data(), f.body.size()) + "\",\"size\":" +
               std::to_string(f.body.size()) + "}";
    }
    return out + "]}";
}

// The bytes of the stand-in Wow.exe.
std::string standInWow() {
    return test::readAll(path::join({path::dir(executablePath().value), VDL_GUI_FAKEWOW_DIR, "Wow.exe"}));
}

// Play with no client installs one from the full-client manifest, showing the
// download panel and the busy caption while the files trickle in.
TEST(Gui, PlayWithoutClientInstallsWithProgress) {
    Launcher l;
    std::string wow = standInWow();
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
    test::HttpServer srv;
    srv.on("/files/Wow.exe", test::serveIgnoringRange(wow));
    srv.on("/files/common.MPQ", [&](test::HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", std::to_string(data.size())}});
        ex.trickle(data, 64 << 10, 80);  // about four seconds in all
    });
    std::string manifest;  // names the server's port, so it is made once the server listens
    srv.on("/client.json", [&](test::HttpExchange& ex) { ex.respond(200, manifest); });
    ASSERT_TRUE(srv.start());
    manifest = fullClientManifest(
        srv, {{"Wow.exe", "/files/Wow.exe", wow}, {"Data/common.MPQ", "/files/common.MPQ", data}});
    std::string game = l.root / "Game";
    test::writeAll(l.configPath(), config(",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") +
                                          "\",\n  \"ClientInstallPath\": " + jsonQuote(game) +
                                          ",\n  \"ClientInstallPathChosen\": true"));
    ASSERT_TRUE(l.start());
    Capture idle = caption(l);

    click(l, kPlay);
    POINT track = Launcher::toWindow(1300, 474);  // far end of the bar: track until nearly done
    ASSERT_TRUE(waitUntil([&] { return colorNear(capture(l.hwnd).at(track.x, track.y), RGB(12, 33, 22), 6); }, 10s))
        << "the download panel shows";
    EXPECT_NE(caption(l).px, idle.px) << "the caption says the client is being installed";
    Sleep(1200);
    saveScreenshot(l.hwnd, "main-install.bmp");

    Box b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Client Downloader");
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    EXPECT_EQ(test::readAll(game + "\\Data\\common.MPQ").size(), data.size());
    EXPECT_TRUE(fileExists(game + "\\Wow.exe"));
    l.repaint();
    EXPECT_TRUE(waitUntil([&] { return !colorNear(capture(l.hwnd).at(track.x, track.y), RGB(12, 33, 22), 6); }, 5s))
        << "the panel is gone";
    EXPECT_NE(caption(l).px, idle.px) << "the launch caption, now that Wow.exe is there";
}

// The update button with no client starts the install; closing while the
// download runs ends the process at once, with exit code 0.
TEST(Gui, CloseDuringAnInstallExitsCleanly) {
    Launcher l;
    std::string data(8 << 20, 'v');
    test::HttpServer srv;
    srv.on("/files/big.MPQ", [&](test::HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", std::to_string(data.size())}});
        ex.trickle(data, 16 << 10, 100);  // far longer than the test waits
    });
    std::string manifest;
    srv.on("/client.json", [&](test::HttpExchange& ex) { ex.respond(200, manifest); });
    ASSERT_TRUE(srv.start());
    manifest = fullClientManifest(srv, {{"Data/big.MPQ", "/files/big.MPQ", data}});
    std::string game = l.root / "Game";
    test::writeAll(l.configPath(), config(",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") +
                                          "\",\n  \"ClientInstallPath\": " + jsonQuote(game) +
                                          ",\n  \"ClientInstallPathChosen\": true"));
    ASSERT_TRUE(l.start());
    click(l, kUpdate);  // with no client, the update button installs one
    POINT track = Launcher::toWindow(1300, 474);
    ASSERT_TRUE(waitUntil([&] { return colorNear(capture(l.hwnd).at(track.x, track.y), RGB(12, 33, 22), 6); }, 10s));
    click(l, kClose);
    EXPECT_FALSE(l.running(10s));
    EXPECT_EQ(l.exitCode(), 0u);
}

// 200, or 206 from "bytes=N-", sent in 64 KiB pieces `gapMs` apart (read when a request starts).
test::HttpHandler trickledWithRanges(std::string body, const std::atomic<int>& gapMs) {
    return [body = std::move(body), &gapMs](test::HttpExchange& ex) {
        std::string range = ex.request.header("Range");
        size_t from = startsWith(range, "bytes=") ? std::strtoull(range.c_str() + 6, nullptr, 10) : 0;
        if (from >= body.size()) from = 0;
        test::HeaderList h = {{"Content-Length", std::to_string(body.size() - from)}};
        if (from > 0)
            h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size()));
        ex.sendHead(from > 0 ? 206 : 200, h);
        ex.trickle(std::string_view(body).substr(from), 64 << 10, gapMs.load());
    };
}

// An install cut off in its first seconds, with the small Wow.exe listed first
// and already downloaded: the folder holds no Wow.exe, so the next start still
// offers the install, and pressing it resumes every partial file to the end.
TEST(Gui, InterruptedInstallIsOfferedAgainAndResumes) {
    std::string wow = standInWow();
    std::vector<ClientEntry> entries = {{"Wow.exe", "/files/Wow.exe", wow}};
    for (int k = 0; k < 3; ++k)
        entries.push_back({"Data/part-" + std::to_string(k) + ".MPQ", "/files/part-" + std::to_string(k) + ".MPQ",
                           test::patternBytes(3 << 20, static_cast<size_t>(k + 1))});
    std::atomic<int> gap{80};  // each archive takes about four seconds
    test::HttpServer srv;
    srv.on("/files/Wow.exe", test::serveBody(wow));
    for (size_t k = 1; k < entries.size(); ++k) srv.on(entries[k].url, trickledWithRanges(entries[k].body, gap));
    std::string manifest;
    srv.on("/client.json", [&](test::HttpExchange& ex) { ex.respond(200, manifest); });
    ASSERT_TRUE(srv.start());
    manifest = fullClientManifest(srv, entries);

    Launcher l;
    std::string game = l.root / "Game";
    auto part = [&](const std::string& rel) {
        return game + "\\.vdl-download\\" + path::fromSlash(rel) + ".part";
    };
    test::writeAll(l.configPath(), config(",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") +
                                          "\",\n  \"ClientInstallPath\": " + jsonQuote(game) +
                                          ",\n  \"ClientInstallPathChosen\": true"));
    ASSERT_TRUE(l.start());
    const Capture installCaption = caption(l);
    click(l, kPlay);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto [info, err] = statPath(part("Wow.exe"));
            return (!err && info.size == static_cast<int64_t>(wow.size())) || fileExists(game + "\\Wow.exe");
        },
        10s))
        << "Wow.exe was downloaded";
    Sleep(300);
    l.terminate();
    EXPECT_FALSE(fileExists(game + "\\Wow.exe")) << "Wow.exe reached its place before the archives";
    Sleep(500);  // writes of the ended process may land just after it ends
    std::map<std::string, int64_t> kept;
    for (size_t k = 1; k < entries.size(); ++k)
        if (auto [info, err] = statPath(part(entries[k].path)); !err) kept[entries[k].path] = info.size;
    EXPECT_EQ(kept.size(), 3u) << "every archive was under way";
    const size_t mark = srv.requests().size();

    gap = 0;
    ASSERT_TRUE(l.start());
    EXPECT_EQ(caption(l).px, installCaption.px) << "the next start still offers the install";
    click(l, kPlay);
    Box b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Client Downloader");
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    for (const ClientEntry& e : entries)
        EXPECT_TRUE(test::readAll(game + "\\" + path::fromSlash(e.path)) == e.body) << e.path;

    // No byte twice: the verified Wow.exe is not asked for again, each archive from its kept length.
    const auto reqs = srv.requests();
    for (const ClientEntry& e : entries) {
        SCOPED_TRACE(e.path);
        std::vector<std::string> ranges;
        for (size_t i = mark; i < reqs.size(); ++i)
            if (reqs[i].path == e.url) ranges.push_back(reqs[i].header("Range"));
        if (e.path == "Wow.exe") {
            EXPECT_TRUE(ranges.empty());
        } else if (kept[e.path] > 0) {
            EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept[e.path]) + "-"});
        }
    }
}

// A client of a small Wow.exe and three archives that trickle in, `gap` ms per
// 64 KiB, served with ranges; the launcher's settings point at it.
struct TrickledClient {
    std::vector<ClientEntry> entries;
    std::atomic<int> gap{80};  // each archive takes about four seconds
    test::HttpServer srv;
    std::string manifest;
    std::string game;

    explicit TrickledClient(Launcher& l) : game(l.root / "Game") {
        const std::string wow = standInWow();
        entries = {{"Wow.exe", "/files/Wow.exe", wow}};
        for (int k = 0; k < 3; ++k)
            entries.push_back({"Data/part-" + std::to_string(k) + ".MPQ", "/files/part-" + std::to_string(k) + ".MPQ",
                               test::patternBytes(3 << 20, static_cast<size_t>(k + 1))});
        srv.on("/files/Wow.exe", test::serveBody(wow));
        for (size_t k = 1; k < entries.size(); ++k) srv.on(entries[k].url, trickledWithRanges(entries[k].body, gap));
        srv.on("/client.json", [this](test::HttpExchange& ex) { ex.respond(200, manifest); });
        EXPECT_TRUE(srv.start());
        manifest = fullClientManifest(srv, entries);
        test::writeAll(l.configPath(), config(",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") +
                                              "\",\n  \"ClientInstallPath\": " + jsonQuote(game) +
                                              ",\n  \"ClientInstallPathChosen\": true"));
    }
    std::string part(const std::string& rel) const {
        return game + "\\.vdl-download\\" + path::fromSlash(rel) + ".part";
    }
    // The length of each archive's partial file.
    std::map<std::string, int64_t> kept() const {
        std::map<std::string, int64_t> out;
        for (size_t k = 1; k < entries.size(); ++k)
            if (auto [info, err] = statPath(part(entries[k].path)); !err) out[entries[k].path] = info.size;
        return out;
    }
    bool everyArchiveUnderWay() const {
        const auto k = kept();
        return k.size() == 3 && std::all_of(k.begin(), k.end(), [](const auto& e) { return e.second > 0; });
    }
    // Each archive asked for once since request `mark`, from its kept length.
    void expectResumedFrom(size_t mark, const std::map<std::string, int64_t>& kept) const {
        const auto reqs = srv.requests();
        for (const ClientEntry& e : entries) {
            SCOPED_TRACE(e.path);
            std::vector<std::string> ranges;
            for (size_t i = mark; i < reqs.size(); ++i)
                if (reqs[i].path == e.url) ranges.push_back(reqs[i].header("Range"));
            if (e.path == "Wow.exe")
                EXPECT_TRUE(ranges.empty());
            else if (kept.at(e.path) > 0)
                EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept.at(e.path)) + "-"});
        }
    }
};

// Play pauses an install under way: every transfer stops, nothing more is
// asked for or written while paused, no box is shown and nothing unverified
// is put in place; Play again resumes each file from its kept length.
TEST(Gui, PlayPausesAnInstallAndResumesIt) {
    Launcher l;
    TrickledClient c(l);
    ASSERT_TRUE(l.start());
    click(l, kPlay);
    ASSERT_TRUE(waitUntil([&] { return c.everyArchiveUnderWay(); }, 15s)) << "every archive under way";
    const Capture pauseCaption = caption(l);
    click(l, kPlay);
    ASSERT_TRUE(waitUntil([&] { return caption(l).px != pauseCaption.px; }, 5s)) << "the caption turns to Resume";
    Sleep(500);  // the last writes of the stopped transfers
    const auto kept = c.kept();
    const size_t mark = c.srv.requests().size();
    saveScreenshot(l.hwnd, "main-paused.bmp");
    Sleep(1500);
    EXPECT_EQ(c.kept(), kept) << "nothing is received while paused";
    EXPECT_EQ(c.srv.requests().size(), mark) << "nothing is asked for while paused";
    EXPECT_FALSE(l.waitBox(0s).hwnd) << "a pause is no failure";
    EXPECT_FALSE(fileExists(c.game + "\\Wow.exe"));
    for (const auto& [rel, size] : kept) EXPECT_LT(size, int64_t(3 << 20)) << rel;

    c.gap = 0;
    click(l, kPlay);
    Box b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Client Downloader");
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    for (const ClientEntry& e : c.entries)
        EXPECT_TRUE(test::readAll(c.game + "\\" + path::fromSlash(e.path)) == e.body) << e.path;
    c.expectResumedFrom(mark, kept);
}

// Esc asks before it stops a download; No goes on, Yes stops it without a
// failure box and keeps the partial files, and the next start offers to
// resume the install, which goes on from them.
TEST(Gui, EscAsksThenCancelsAndTheNextStartResumes) {
    Launcher l;
    TrickledClient c(l);
    c.gap = 250;  // two questions fit well within the download
    ASSERT_TRUE(l.start());
    const Capture installCaption = caption(l);
    click(l, kPlay);
    ASSERT_TRUE(waitUntil([&] { return c.everyArchiveUnderWay(); }, 15s));
    const char* question =
        "Stop the download? What has been downloaded is kept, and the next install or repair goes on from there.";
    l.key(VK_ESCAPE);
    Box b = l.waitBox(5s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, question);
    const auto before = c.kept();
    l.answer(b, IDNO);
    EXPECT_TRUE(waitUntil([&] { return c.kept() != before; }, 5s)) << "No: the download goes on";

    l.key(VK_ESCAPE);
    b = l.waitBox(5s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, question);
    l.answer(b, IDYES);
    EXPECT_TRUE(waitUntil([&] { return caption(l).px == installCaption.px; }, 5s)) << "Install is offered again";
    Sleep(500);
    const auto kept = c.kept();
    const size_t mark = c.srv.requests().size();
    EXPECT_FALSE(l.waitBox(1s).hwnd) << "a cancel is no failure";
    EXPECT_EQ(kept.size(), 3u) << "the partial files are kept";
    EXPECT_EQ(c.srv.requests().size(), mark);

    click(l, kClose);
    ASSERT_FALSE(l.running(10s));
    c.gap = 0;
    ASSERT_TRUE(l.start());
    EXPECT_EQ(caption(l).px, installCaption.px) << "the next start offers the install";
    click(l, kPlay);
    b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    c.expectResumedFrom(mark, kept);
}

// The automatic check asks the update server shortly after the window opens,
// only when it is enabled and a client is there, and not on the start that
// tells the player that unreadable settings were kept aside.
TEST(Gui, AutomaticUpdateCheck) {
    struct Case {
        const char* name;
        bool enabled, client, expectRequest;
        bool mistyped = false;
    } cases[] = {
        {"enabled with a client", true, true, true},
        {"disabled", false, true, false},
        {"no client", true, false, false},
        {"a mistyped setting was kept aside", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher l;
        test::HttpServer srv;
        srv.on("/update.json", test::serveBody(R"({"version":"1","files":[]})"));
        ASSERT_TRUE(srv.start());
        if (c.client) l.installClient(l.desktopClient);
        test::writeAll(l.configPath(), config(",\n  \"UpdateManifestUrl\": \"" + srv.url("/update.json") +
                                              "\",\n  \"AutoCheckUpdates\": " + (c.enabled ? "true" : "false") +
                                              (c.mistyped ? ",\n  \"ClearCacheOnLaunch\": \"no\"" : "")));
        ASSERT_TRUE(l.start());
        bool asked = waitUntil([&] { return !srv.requests().empty(); }, c.expectRequest ? 10s : 3s);
        EXPECT_EQ(asked, c.expectRequest);
        bool keptAside = false;
        for (const auto& e : readDir(path::dir(l.configPath())).value)
            keptAside |= startsWith(e.name, "launcher.config.json.bad-");
        EXPECT_EQ(keptAside, c.mistyped);
    }
}

// Play with an update manifest runs the update first and launches only when it succeeds.
TEST(Gui, PlayUpdatesFirst) {
    struct Case {
        const char* name;
        int status;
        bool launches;
    } cases[] = {{"update succeeds", 200, true}, {"update fails", 404, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher l;
        l.installClient(l.desktopClient);
        test::HttpServer srv;
        srv.on("/update.json", [&](test::HttpExchange& ex) {
            ex.respond(c.status, c.status == 200 ? R"({"version":"7","files":[]})" : "gone");
        });
        ASSERT_TRUE(srv.start());
        test::writeAll(l.configPath(), config(",\n  \"UpdateManifestUrl\": \"" + srv.url("/update.json") + "\""));
        std::string record = l.root / "wow-record.txt";
        ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
        click(l, kPlay);
        if (c.launches) {
            EXPECT_TRUE(waitUntil([&] { return fileExists(record); }, 20s));
            EXPECT_EQ(test::readAll(l.desktopClient + "\\Data\\enUS\\realmlist.wtf"), "set realmlist 127.0.0.1\r\n");
        } else {
            Box b = l.waitBox(20s);
            ASSERT_TRUE(b.hwnd);
            EXPECT_EQ(b.title, "Vendral Updater");
            // The client is unchanged: the box offers it, and No starts nothing.
            EXPECT_EQ(b.text, "The update could not be completed.\n\nmanifest server returned 404 Not Found\n\nPlay "
                              "with the client you have now?");
            EXPECT_TRUE(b.hasYesNo);
            EXPECT_EQ(b.owner, l.hwnd);
            l.answer(b, IDNO);
            Sleep(1000);
            EXPECT_FALSE(fileExists(record)) << "a failed update does not start the game";
        }
        EXPECT_FALSE(srv.requests().empty());
    }
}

// Refresh puts "checking" on screen at once. Both realm ports leave every
// connection attempt unanswered until its 2.2-second time-out, so one probe
// takes 4.4 seconds: the checking state cannot be the probe's own outcome.
TEST(Gui, RefreshShowsCheckingAtOnce) {
    Launcher l;
    StalledListener auth, world;
    ASSERT_TRUE(auth.stalls()) << "a full queue leaves connection attempts unanswered";
    test::writeAll(l.configPath(), realmConfig(auth.port, world.port));
    ASSERT_TRUE(l.start());
    // The probe started with the window is still waiting: "CHECKING REALM" in the checking colour.
    ASSERT_TRUE(colorNear(statusDot(l), kChecking)) << std::hex << statusDot(l);
    Capture checking = statusHeadline(l);
    ASSERT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOffline); }, 15s)) << std::hex << statusDot(l);
    Capture offline = statusPanel(l);
    ASSERT_NE(statusHeadline(l).px, checking.px) << "the offline headline replaces the checking one";

    click(l, kRefresh);
    // Seen within the first attempt's time-out, while the new probe still waits.
    EXPECT_TRUE(waitUntil(
        [&] { return colorNear(statusDot(l), kChecking) && statusHeadline(l).px == checking.px; }, 2s))
        << std::hex << statusDot(l);
    EXPECT_TRUE(waitUntil([&] { return statusPanel(l).px == offline.px; }, 15s)) << "then the probe's outcome";
}

// Removes a folder with everything inside when the test ends, whichever way.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { (void)removeAll(path); }
};

// Play with the update manifest on the real nginx: the update is installed
// and recorded before the game starts.
TEST(Gui, PlayUpdatesFromNginxBeforeLaunching) {
    std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || wwwRoot.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    if (!connects(std::atoi(port.c_str()))) VDL_SKIP_FOR_ENVIRONMENT() << "nginx does not answer on port " << port;
    std::string base = "http://127.0.0.1:" + port;
    // Wine sees the Unix folder under Z:.
    std::string www = startsWith(wwwRoot, "/") ? "Z:" + path::fromSlash(wwwRoot) : wwwRoot;
    std::string site = format("gui-%u-%lld", processId(), static_cast<long long>(unixNanos()));
    RemovedAtEnd served{path::join({www, site})};
    std::string patch;
    for (int i = 0; i < 2000; ++i) patch += format("Vendral patch line %d\n", i);
    test::writeAll(path::join({served.path, "files", "patch-gui.mpq"}), patch);
    std::string url = base + "/" + site;
    test::writeAll(path::join({served.path, "manifest.json"}),
                   "{\"version\": \"gui-nginx-1\", \"files\": [{\"path\": \"Data/patch-gui.mpq\", \"url\": \"" + url +
                       "/files/patch-gui.mpq\", \"sha256\": \"" + sha256Hex(patch.data(), patch.size()) +
                       "\", \"size\": " + std::to_string(patch.size()) + "}]}");

    Launcher l;
    l.installClient(l.desktopClient);
    std::string target = l.desktopClient + "\\Data\\patch-gui.mpq";
    test::writeAll(target, "the old patch");
    test::writeAll(l.configPath(), config(",\n  \"UpdateManifestUrl\": \"" + url + "/manifest.json\""));
    std::string record = l.root / "wow-record.txt";
    // The stand-in game reads the patched file the moment it starts.
    ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}, {"VDL_FAKEWOW_PEEK", target}}));
    click(l, kPlay);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 30s)) << "the game starts after the update";
    EXPECT_NE(test::readAll(record).find("peek=" + patch + "\n"), std::string::npos)
        << "the game started on the updated file";
    EXPECT_EQ(test::readAll(target), patch);
    std::string version = test::readAll(l.desktopClient + "\\.vdl-client-version.json");
    EXPECT_NE(version.find("\"version\": \"gui-nginx-1\""), std::string::npos) << version;
    EXPECT_NE(version.find("\"manifestUrl\": \"" + url + "/manifest.json\""), std::string::npos) << version;
    EXPECT_EQ(test::readAll(l.desktopClient + "\\Data\\enUS\\realmlist.wtf"), "set realmlist 127.0.0.1\r\n");
    auto shown = l.boxes();
    EXPECT_TRUE(shown.empty()) << (shown.empty() ? "" : shown.front().text);
}

// Repair and Update with no client. Repair has nothing to verify; Update asks
// where to install through the real folder picker and a question (No opens
// the picker again where it was), saves the choice and installs there; Repair
// then verifies that client and restores a damaged file.
TEST(Gui, InstallLocationChosenInTheFolderBrowser) {
    Launcher l;
    std::string wow = standInWow();
    std::string data;
    for (int i = 0; i < 4000; ++i) data += format("common data %d\n", i);
    test::HttpServer srv;
    srv.on("/files/Wow.exe", test::serveBody(wow));
    srv.on("/files/common.MPQ", test::serveBody(data));
    std::string manifest;  // names the server's port, so it is made once the server listens
    srv.on("/client.json", [&](test::HttpExchange& ex) { ex.respond(200, manifest); });
    ASSERT_TRUE(srv.start());
    manifest = fullClientManifest(
        srv, {{"Wow.exe", "/files/Wow.exe", wow}, {"Data/common.MPQ", "/files/common.MPQ", data}});
    std::string games = l.home + "\\Desktop\\Games";
    ASSERT_FALSE(makeDirs(games));
    test::writeAll(l.configPath(), config(",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") + "\""));
    const std::string before = test::readAll(l.configPath());
    ASSERT_TRUE(l.start());

    click(l, kRepair);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Repair Client");
    EXPECT_EQ(b.text,
              "No installed Vendral client was found to repair.\n\nUse Install Game Client first, or select your "
              "existing Wow.exe in Settings.");
    EXPECT_EQ(b.owner, l.hwnd);
    l.answer(b, IDOK);

    // Update asks where to install; cancelling the picker changes nothing.
    click(l, kUpdate);
    Browser f = l.waitBrowser();
    ASSERT_TRUE(f.hwnd);
    EXPECT_EQ(f.owner, l.hwnd);
    EXPECT_EQ(f.title,
              "Choose where to install Vendral. Select an existing WoW client folder, or select a parent folder and the "
              "launcher will create Vendral WOW Client inside it.");
    l.close(f, IDCANCEL);
    Sleep(500);
    EXPECT_TRUE(l.boxes().empty());
    EXPECT_EQ(test::readAll(l.configPath()), before);

    // Again: a name typed in the picker is taken in the folder it shows, which
    // is the parent of the default client folder, the Desktop.
    click(l, kUpdate);
    f = l.waitBrowser();
    ASSERT_TRUE(f.hwnd);
    l.choose(f, "Games");

    const std::string root = games + "\\Vendral WOW Client";
    const std::string question = "Vendral will install to:\n\n" + root + "\n\nUse this location?";
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Choose Vendral Install Location");
    EXPECT_EQ(b.text, question);
    EXPECT_TRUE(b.hasYesNo);
    EXPECT_EQ(b.owner, l.hwnd);
    l.answer(b, IDNO);

    // No opens the picker again in the folder just picked: "." is that folder.
    f = l.waitBrowser();
    ASSERT_TRUE(f.hwnd);
    EXPECT_EQ(test::readAll(l.configPath()), before) << "nothing is saved before Yes";
    l.choose(f, ".");
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, question);
    l.answer(b, IDYES);

    b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Client Downloader");
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    EXPECT_EQ(test::readAll(root + "\\Data\\common.MPQ"), data);
    EXPECT_EQ(test::readAll(root + "\\Wow.exe"), wow);
    EXPECT_EQ(setting(l, "ClientInstallPath").text, root);
    EXPECT_TRUE(setting(l, "ClientInstallPathChosen").boolean);
    EXPECT_EQ(setting(l, "WowPath").text, root + "\\Wow.exe");

    // With the client there, Repair asks first, then restores what was damaged.
    test::writeAll(root + "\\Data\\common.MPQ", "damaged");
    click(l, kRepair);
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Repair Vendral Client");
    EXPECT_EQ(b.text,
              "Verify the entire Vendral client against the full manifest?\n\nMissing, corrupt, or modified "
              "Vendral-managed files will be restored. Extra files and custom addons that are not in the manifest "
              "will NOT be deleted.\n\nThe verification can take a while because it hashes the full client.");
    EXPECT_TRUE(b.hasYesNo);
    l.answer(b, IDYES);
    b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Client Repair");
    EXPECT_EQ(b.text,
              "Client verification and repair are complete.\n\nMissing or corrupt manifest files were restored. Extra "
              "files, player addons, WTF settings, screenshots, and other files not managed by the Vendral manifest "
              "were left untouched.");
    l.answer(b, IDOK);
    EXPECT_EQ(test::readAll(root + "\\Data\\common.MPQ"), data);
}

}  // namespace
}  // namespace vdl::gui
