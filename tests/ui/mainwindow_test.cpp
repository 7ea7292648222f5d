// The real main window in this process: what screen readers are given (Wine
// cannot hand an IAccessible to another process, so it is asked here), the
// buttons' tooltips, and a move to a monitor of another DPI.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "cmd/launcher/access.h"
#include "cmd/launcher/mainwindow.h"
#include "cmd/launcher/startup.h"
#include "config/config.h"
#include "frame/app.h"
#include "frame/state.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "tests/support/testutil.h"
#include "ui/buttons.h"
#include "ui/display.h"
#include "ui/gdi.h"
#include "ui/settings.h"
#include "ui/skin.h"

namespace vdl {
namespace {

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

VARIANT child(LONG id) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = id;
    return v;
}

std::string bstrText(BSTR b) {
    std::string s = b ? toUtf8(std::wstring_view(b, SysStringLen(b))) : "";
    SysFreeString(b);
    return s;
}

struct MainWindowTest : testing::Test {
    HWND hwnd = nullptr;
    IAccessible* acc = nullptr;
    test::TempDir work{"mainwindow"};
    test::EnvOverride local{"LOCALAPPDATA", work.path};

    void SetUp() override {
        {
            std::lock_guard lock(cfgLock);
            cfg = defaultConfig();
            cfg.RealmAddress = "127.0.0.1";
            cfg.AuthPort = cfg.WorldPort = 9;  // nothing listens: the probe ends at once
            cfg.AutoCheckUpdates = false;
        }
        initSkin();
        setWindowScale(kWindowScale);
        initGDI();
        (void)registerWindowClass(mainClassName, mainWndProc, brushBg);
        (void)registerWindowClass(settingsClassName, settingsWndProc, brushBg);
        ASSERT_FALSE(createMainWindow(Placement{0, 0, kWindowScale}));
        hwnd = mainHWND.load();
        SetForegroundWindow(hwnd);
        SetFocus(hwnd);
        pump();
        acc = mainAccessible(hwnd);
    }
    void TearDown() override {
        if (acc) acc->Release();
        if (settingsHWND) DestroyWindow(settingsHWND);
        DestroyWindow(hwnd);
        pump();  // WM_DESTROY posted the loop's end: it must not end a later test's box
        mainHWND = nullptr;
        setWindowScale(kWindowScale);
        cleanupGDI();
    }

    std::string name(LONG id) {
        BSTR b = nullptr;
        EXPECT_EQ(acc->get_accName(child(id), &b), S_OK) << id;
        return bstrText(b);
    }
    LONG role(LONG id) {
        VARIANT v{};
        EXPECT_EQ(acc->get_accRole(child(id), &v), S_OK) << id;
        return v.lVal;
    }
};

TEST_F(MainWindowTest, ReadersFindEveryButtonTheStatusAndTheProgress) {
    // From outside, the window answers WM_GETOBJECT for its client area (with
    // the object, or with why it could not be handed over).
    EXPECT_NE(SendMessageW(hwnd, WM_GETOBJECT, 0, LPARAM(OBJID_CLIENT)), 0);

    const char* names[] = {"Install Game Client", "Register", "Website", "Discord", "Refresh", "Clear Cache",
                           "Client Folder", "Settings", "Check for Updates", "Repair Client", "Minimize", "Close"};
    LONG count = 0;
    ASSERT_EQ(acc->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, kChildActivity) << "no progress bar while nothing downloads";
    for (LONG id = 1; id <= kButtonCount; ++id) {
        SCOPED_TRACE(names[id - 1]);
        EXPECT_EQ(name(id), names[id - 1]);
        EXPECT_EQ(role(id), ROLE_SYSTEM_PUSHBUTTON);
        BSTR action = nullptr;
        ASSERT_EQ(acc->get_accDefaultAction(child(id), &action), S_OK);
        EXPECT_EQ(bstrText(action), "Press");
        BSTR tip = nullptr;
        ASSERT_EQ(acc->get_accDescription(child(id), &tip), S_OK);
        EXPECT_EQ(bstrText(tip), buttonTooltip(id - 1));
        // Where it is on the screen: the button's face at the window's scale.
        LONG l, t, w, h;
        ASSERT_EQ(acc->accLocation(&l, &t, &w, &h, child(id)), S_OK);
        VARIANT hit{};
        ASSERT_EQ(acc->accHitTest(l + w / 2, t + h / 2, &hit), S_OK);
        EXPECT_EQ(hit.lVal, id);
    }

    setStatus("REALM ONLINE", "Authentication and world services are responding.", 0x006CD543);
    setState("Ready to launch.");
    EXPECT_EQ(role(kChildStatus), ROLE_SYSTEM_STATICTEXT);
    EXPECT_EQ(name(kChildStatus), "REALM ONLINE");
    EXPECT_EQ(name(kChildActivity), "Ready to launch.");

    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = true;
        state.clientOperation = "install";
        state.downloadDone = 42;
        state.downloadTotal = 100;
    }
    ASSERT_EQ(acc->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, kChildProgress);
    EXPECT_EQ(role(kChildProgress), ROLE_SYSTEM_PROGRESSBAR);
    BSTR value = nullptr;
    ASSERT_EQ(acc->get_accValue(child(kChildProgress), &value), S_OK);
    EXPECT_EQ(bstrText(value), "42%");
    EXPECT_EQ(name(1), "Pause");
    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = false;
        state.clientPaused = "install";
    }
    // Paused: the button resumes, and the progress stays for readers.
    EXPECT_EQ(name(1), "Resume");
    ASSERT_EQ(acc->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, kChildProgress);
    {
        std::unique_lock lock(state.RWMutex);
        state.clientPaused.clear();
    }

    // The keyboard's button is the focus; Tab moves it, and readers follow.
    VARIANT focus{};
    ASSERT_EQ(acc->get_accFocus(&focus), S_OK);
    EXPECT_EQ(focus.lVal, 1 + kButtonPlay);
    SendMessageW(hwnd, WM_KEYDOWN, VK_TAB, 1);
    ASSERT_EQ(acc->get_accFocus(&focus), S_OK);
    EXPECT_EQ(focus.lVal, 1 + kButtonRegister);
    VARIANT st{};
    ASSERT_EQ(acc->get_accState(child(1 + kButtonRegister), &st), S_OK);
    EXPECT_TRUE(st.lVal & STATE_SYSTEM_FOCUSED);

    // Pressing Settings does what a click does: the settings window opens.
    ASSERT_EQ(acc->accDoDefaultAction(child(1 + kButtonSettings)), S_OK);
    pump();
    EXPECT_TRUE(settingsHWND);
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    EXPECT_EQ(acc->accDoDefaultAction(child(1 + kButtonRefresh)), E_FAIL) << "nothing while Settings is open";
}

// The realm feed's texts are children of their own: the message, each news
// link (a link whose value is its address, reached with Tab after Refresh),
// and the status that says "MAINTENANCE" while the realm does not answer.
TEST_F(MainWindowTest, ReadersFindTheFeedsMessageNewsAndMaintenance) {
    FeedView view;
    view.message = "Double XP weekend from Friday 18:00.";
    view.news = {{"Patch 7 notes", "2026-12-18", "https://vendral.example/news/7"},
                 {"Winter event", "2026-12-20", "https://vendral.example/news/8"}};
    view.maintenanceDetail = "Back at 10:00.";
    newsLinkCount = 2;
    setFeedView(view);
    setStatus("REALM OFFLINE", "The server is not responding right now.", 0x003C4AB6);
    LONG count = 0;
    ASSERT_EQ(acc->get_accChildCount(&count), S_OK);
    ASSERT_EQ(count, kChildActivity + 3);
    EXPECT_EQ(name(kChildActivity + 1), view.message);
    EXPECT_EQ(role(kChildActivity + 1), ROLE_SYSTEM_STATICTEXT);
    for (LONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(view.news[size_t(i)].title);
        const LONG id = kChildActivity + 2 + i;
        EXPECT_EQ(name(id), view.news[size_t(i)].title);
        EXPECT_EQ(role(id), ROLE_SYSTEM_LINK);
        BSTR value = nullptr;
        ASSERT_EQ(acc->get_accValue(child(id), &value), S_OK);
        EXPECT_EQ(bstrText(value), view.news[size_t(i)].url);
        LONG l, t, w, h;
        ASSERT_EQ(acc->accLocation(&l, &t, &w, &h, child(id)), S_OK);
        VARIANT hit{};
        ASSERT_EQ(acc->accHitTest(l + w / 2, t + h / 2, &hit), S_OK);
        EXPECT_EQ(hit.lVal, id);
    }
    EXPECT_EQ(name(kChildStatus), "MAINTENANCE");
    BSTR detail = nullptr;
    ASSERT_EQ(acc->get_accDescription(child(kChildStatus), &detail), S_OK);
    EXPECT_EQ(bstrText(detail), "Back at 10:00.");
    // A realm that answers is online, window or not.
    setStatus("REALM ONLINE", "Authentication and world services are responding.", 0x006CD543);
    EXPECT_EQ(name(kChildStatus), "REALM ONLINE");

    // Tab: Refresh, then the links, then Clear Cache.
    setMainFocus(hwnd, kButtonRefresh);
    VARIANT focus{};
    SendMessageW(hwnd, WM_KEYDOWN, VK_TAB, 1);
    ASSERT_EQ(acc->get_accFocus(&focus), S_OK);
    EXPECT_EQ(focus.lVal, kChildActivity + 2);
    SendMessageW(hwnd, WM_KEYDOWN, VK_TAB, 1);
    SendMessageW(hwnd, WM_KEYDOWN, VK_TAB, 1);
    ASSERT_EQ(acc->get_accFocus(&focus), S_OK);
    EXPECT_EQ(focus.lVal, 1 + kButtonCache);

    // Without a feed, the window's children are as they always were.
    newsLinkCount = 0;
    setFeedView({});
    ASSERT_EQ(acc->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, kChildActivity);
}

TEST_F(MainWindowTest, EveryButtonHasATooltip) {
    // Made when the pointer first comes over a button, not before: the common
    // controls are not loaded for a pointer that only crosses the window.
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_FALSE(mainTooltips());
    Rect play = toWindow(kButtons[kButtonPlay].rect);
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(play.X + play.W / 2, play.Y + play.H / 2));
    HWND tips = mainTooltips();
    ASSERT_TRUE(tips);
    EXPECT_EQ(SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0), kButtonCount);
    for (int i = 0; i < kButtonCount; ++i) {
        wchar_t text[256] = {};
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = hwnd;
        ti.uId = UINT_PTR(i + 1);
        ti.lpszText = text;
        SendMessageW(tips, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
        EXPECT_EQ(toUtf8(text), buttonTooltip(i));
    }
}

// Settings in every language and the pseudo-language, at 96 and 144 DPI: each
// label, check box and button caption fits its box, at a smaller size where a
// translation needs one, never under the smallest.
TEST_F(MainWindowTest, SettingsCaptionsFitInEveryLanguage) {
    for (const std::string& language : textLanguages()) {
        SCOPED_TRACE(language);
        setLanguage(language);
        showSettings(hwnd);
        ASSERT_TRUE(settingsHWND);
        pump();
        for (double scale : {1.0, 1.5}) {
            SCOPED_TRACE(scale);
            setSettingsScale(scale);
            EXPECT_EQ(settingsTextsNotFitting(), "");
        }
        DestroyWindow(settingsHWND);
        pump();
    }
    setLanguage("en");
}

// Choosing a language in Settings and saving: the main window is drawn, named
// and its tooltips given in it before Settings has closed; the list's "auto"
// entry takes the language of this process's Windows again.
TEST_F(MainWindowTest, ChangingTheLanguageInSettingsChangesTheWindowAtOnce) {
    const std::string savedPath = configPath;
    configPath = work.path + "\\launcher.config.json";
    setLanguage("en");
    EXPECT_EQ(name(1 + kButtonPlay), "Install Game Client");  // no client in this test
    struct Step {
        const wchar_t* choice;
        const char* spoken;
        const char* saved;
        const char* file;  // the member as written; empty: none
    } steps[] = {
        {L"Русский", "Установить игру", "Настройки сохранены.", "\"Language\": \"ru\""},
        {L"Deutsch", "Spiel installieren", "Einstellungen gespeichert.", "\"Language\": \"de\""},
        {nullptr, "", "", ""},
    };
    const std::string windows = resolveLanguage("auto", userInterfaceLocale());
    for (const Step& step : steps) {
        const bool automatic = !step.choice;
        const std::string spoken = automatic ? trIn(windows, "spoken.install") : step.spoken;
        const std::string saved = automatic ? trIn(windows, "settings.saved") : step.saved;
        SCOPED_TRACE(spoken);
        showSettings(hwnd);
        ASSERT_TRUE(settingsHWND);
        HWND list = GetDlgItem(settingsHWND, idLanguage);
        // The list names every language in its own words; "auto" comes first.
        LRESULT at = automatic ? 0
                               : SendMessageW(list, CB_FINDSTRINGEXACT, WPARAM(-1),
                                              reinterpret_cast<LPARAM>(step.choice));
        ASSERT_GE(at, 0);
        SendMessageW(list, CB_SETCURSEL, WPARAM(at), 0);
        SendMessageW(settingsHWND, WM_COMMAND, MAKEWPARAM(idSave, BN_CLICKED), 0);
        pump();
        EXPECT_FALSE(settingsHWND) << "saved and closed";
        EXPECT_EQ(name(1 + kButtonPlay), spoken);
        EXPECT_EQ(name(kChildActivity), saved);
        BSTR tip = nullptr;
        ASSERT_EQ(acc->get_accDescription(child(1 + kButtonSettings), &tip), S_OK);
        EXPECT_EQ(bstrText(tip), buttonTooltip(kButtonSettings));
        const std::string file = test::readAll(configPath);
        if (*step.file)
            EXPECT_NE(file.find(step.file), std::string::npos) << file;
        else
            EXPECT_EQ(file.find("\"Language\""), std::string::npos) << file;
    }
    configPath = savedPath;
    setLanguage("en");
    remakeMainFonts();
}

// Moved to a monitor of 144 DPI: the suggested place, the new scale (lowered
// to fit this screen), and fonts and shape made for it; and back.
TEST_F(MainWindowTest, DpiChangeRescalesTheWindow) {
    LOGFONTW before{};
    GetObjectW(font14, sizeof before, &before);
    RECT suggested{40, 30, 40 + 1728, 30 + 1152};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT work = workArea(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST));
    double s = fittedScale(144, work.right - work.left, work.bottom - work.top, 1536, 1024);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 40);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, int(1536 * s + 0.5));
    EXPECT_EQ(r.bottom - r.top, int(1024 * s + 0.5));
    LOGFONTW after{};
    GetObjectW(font14, sizeof after, &after);
    EXPECT_LT(after.lfHeight, before.lfHeight) << "a larger font";
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(GetWindowRgn(hwnd, rgn), COMPLEXREGION);
    RECT box{};
    GetRgnBox(rgn, &box);
    DeleteObject(rgn);
    EXPECT_GT(box.right, int(1536 * s) - 40) << "the shape spans the new width";

    RECT back{0, 0, 1152, 768};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&back));
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, 1152);
    EXPECT_EQ(r.bottom - r.top, 768);
}

}  // namespace
}  // namespace vdl
