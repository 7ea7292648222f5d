#include <gtest/gtest.h>

#include "platform/pickers.h"

namespace vdl {
namespace {

TEST(Pickers, WowFilterIsTwoPairsEndingInTwoNuls) {
    const std::wstring filter = wowFileFilter();
    std::wstring expected;
    for (const wchar_t* part : {L"World of Warcraft (Wow.exe)", L"Wow.exe", L"Executable files (*.exe)", L"*.exe"}) {
        expected += part;
        expected += L'\0';
    }
    expected += L'\0';
    EXPECT_EQ(filter, expected);
    EXPECT_EQ(filter.size(), 27u + 7u + 24u + 5u + 4u + 1u);
}

TEST(Pickers, InitialFolderIsCleanedOrNone) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"C:\\Games\\..\\WoW\\", "C:\\WoW"},
        {"D:/a//b/./", "D:\\a\\b"},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"\\\\server\\share\\Wow Client\\", "\\\\server\\share\\Wow Client"},
        // Cleaned as given, not trimmed.
        {" C:\\x ", " C:\\x "},
        {"C:\\\xC3\xA9t\xC3\xA9\\\xE6\xBC\xA2\\", "C:\\\xC3\xA9t\xC3\xA9\\\xE6\xBC\xA2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(browseInitialFolder(c.in), c.out);
    }
}

}  // namespace
}  // namespace vdl
