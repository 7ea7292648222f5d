/*
 * Checks that a BoxWatcher answers message boxes with its current answer and records title, text
 * and button kind in the order shown.
 */
#include <gtest/gtest.h>

#include "platform/win.h"
#include "tests/support/boxwatcher.h"

namespace vdl {
namespace {

TEST(BoxWatcher, ReadsAndAnswersRealMessageBoxes) {
    test::BoxWatcher boxes(IDYES);
    EXPECT_EQ(msgBox(nullptr, "Delete the client Cache folder?", "Clear World of Warcraft Cache", 0x24), IDYES);
    boxes.setAnswer(IDNO);
    EXPECT_EQ(msgBox(nullptr, "Second", "Question", 0x24), IDNO);
    // Style 0x40 has no Yes and No buttons, unlike 0x24, so the result is IDOK although the answer
    // is still IDNO.
    EXPECT_EQ(msgBox(nullptr, "This link has not been configured yet.", "Vendral Launcher", 0x40), IDOK);
    auto seen = boxes.boxes();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].title, "Clear World of Warcraft Cache");
    EXPECT_EQ(seen[0].text, "Delete the client Cache folder?");
    EXPECT_TRUE(seen[0].hasYesNo);
    EXPECT_FALSE(seen[2].hasYesNo);
    EXPECT_EQ(seen[2].text, "This link has not been configured yet.");
}

}  // namespace
}  // namespace vdl
