// The launcher in the player's language, end to end: its boxes, the main window
// and Settings drawn in German and Russian with the fonts this Wine has (the
// screenshots of the README come from here, with VDL_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "tests/gui/driver.h"

namespace vdl::gui {
namespace {

std::string config(const std::string& language) {
    return "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
           ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"RegistrationUrl\": \"   \",\n" +
           "  \"Language\": \"" + language + "\"\n}\n";
}

void saveShot(HWND hwnd, const std::string& name) {
    std::string dir = getEnv("VDL_SCREENSHOT_DIR");
    if (dir.empty()) return;
    SetCursorPos(0, 0);
    Sleep(500);
    saveBMP(capture(hwnd), path::join({dir, name}));
}

std::string titleOf(HWND h) {
    wchar_t buf[256] = {};
    GetWindowTextW(h, buf, 256);
    return toUtf8(buf);
}

// German: a box's text and title, and the window's realm status in German.
TEST(GuiLanguage, MessageBoxInGerman) {
    Launcher l;
    test::writeAll(l.configPath(), config("de"));
    ASSERT_TRUE(l.start());
    saveShot(l.hwnd, "main-de.bmp");
    l.click(876, 700);  // Register, which has no link
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Launcher");
    EXPECT_EQ(b.text, "Dieser Link wurde noch nicht eingerichtet.");
    l.answer(b, IDOK);
}

// Russian: the window and Settings in Cyrillic; Settings' title and a label.
TEST(GuiLanguage, MainWindowAndSettingsInRussian) {
    Launcher l;
    test::writeAll(l.configPath(), config("ru"));
    ASSERT_TRUE(l.start());
    saveShot(l.hwnd, "main-ru.bmp");
    l.click(876, 700);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, "Эта ссылка ещё не настроена.");
    l.answer(b, IDOK);
    l.click(1277, 758);  // Settings
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    EXPECT_EQ(titleOf(s), "Настройки Vendral");
    EXPECT_EQ(titleOf(GetDlgItem(s, 2014)), "Отмена");
    EXPECT_EQ(titleOf(GetDlgItem(s, 2013)), "Сохранить");
    saveShot(s, "settings-ru.bmp");
    PostMessageW(s, WM_CLOSE, 0, 0);
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(s); }));
}

}  // namespace
}  // namespace vdl::gui
