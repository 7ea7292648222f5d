/*
 * Checks the crash logs of the launcher and the updater, plus the stack trace and failure text
 * helpers. The fixture points LOCALAPPDATA at a temporary folder, so the tests can read the logs
 * back from there and compare exact bytes, CRLF included. Launcher entries accumulate up to a size
 * limit, while an updater entry replaces the one before it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/crashlog.h"
#include "frame/fatal.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

struct CrashLogFixture : ::testing::Test {
    // Must stay the first member: members are initialised in declaration order, and both local and
    // logs read tmp.path.
    test::TempDir tmp{"crash"};
    test::EnvOverride local{"LOCALAPPDATA", tmp.path};
    std::string logs = path::join({tmp.path, "Vendral", "Updater", "logs"});
};

TEST_F(CrashLogFixture, LauncherLogAccumulatesEntries) {
    std::string p1 = launcherCrashLog("main window message 0x202", "first fault");
    std::string p2 = launcherCrashLog("top-level launcher", "second fault");
    EXPECT_EQ(p1, path::join({logs, "launcher-crash.log"}));
    EXPECT_EQ(p1, p2);
    std::string text = test::readAll(p1);
    // Group 1 is the time zone, so the context is m[2] and the failure text m[3]. The line break
    // after a frame is optional so that the last frame can leave both closing line breaks to the
    // end of the pattern.
    std::regex entry(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\r\nLauncher: 2\\.2\\.8\r\nContext: ([^\r]*)\r\n"
        "Recovered: ([^\r]*)\r\n\r\n(  #\\d\\d [^\r\n]+(\r\n)?)+\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, entry)) << text;
    EXPECT_EQ(m[2], "main window message 0x202");
    EXPECT_EQ(m[3], "first fault");
    // Copied out before m is reused. regex_match then needs the second entry to fill the whole
    // rest, so stray bytes after it fail the test.
    std::string rest = m.suffix();
    ASSERT_TRUE(std::regex_match(rest, m, entry)) << rest;
    EXPECT_EQ(m[3], "second fault");
}

// The launcher log never grows without end: past 2 MiB it keeps its last 1 MiB,
// starting with a whole entry.
TEST_F(CrashLogFixture, LauncherLogIsCutToItsLastMegabyteWhenItPassesTwo) {
    const std::string p = path::join({logs, "launcher-crash.log"});
    // The six-digit number gives all entries the same 109 bytes, which the size bounds below count
    // on. Even 5 MiB takes only about 48,100 entries, so the width holds.
    auto oldEntry = [](int i) {
        return format("2026-01-01T00:00:00Z\r\nLauncher: 2.2.8\r\nContext: old %06d\r\nRecovered: x\r\n\r\n"
                      "  #00 VendralLauncher.exe+0x1\r\n\r\n",
                      i);
    };
    struct Case {
        const char* name;
        size_t before;  // bytes of old entries already in the log
        bool cut;
    } cases[] = {{"under 2 MiB stays whole", 2 * 1024 * 1024 - 4096, false},
                 {"past 2 MiB is cut", 2 * 1024 * 1024 + 1, true},
                 {"far past (an older launcher) is cut", 5 * 1024 * 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string old;
        // Stops at the first size not below c.before, so old ends with a whole entry and
        // overshoots by at most 108 bytes; the 4096 spare bytes of the first case absorb that.
        for (int i = 0; old.size() < c.before; ++i) old += oldEntry(i);
        test::writeAll(p, old);
        launcherCrashLog("top-level launcher", "newest fault");
        const std::string text = test::readAll(p);
        EXPECT_NE(text.find("Recovered: newest fault\r\n"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
        if (!c.cut) {
            EXPECT_EQ(text.substr(0, old.size()), old);
            continue;
        }
        EXPECT_LE(text.size(), 1024u * 1024u);
        // Starting on a whole entry may cost up to one old entry of the megabyte, so sizes from
        // 1048467 to 1048576 pass.
        EXPECT_GT(text.size(), 1024u * 1024u - oldEntry(0).size() - 1);
        EXPECT_TRUE(startsWith(text, "2026-01-01T00:00:00Z\r\nLauncher: 2.2.8\r\nContext: old ")) << text.substr(0, 80);
        // What stays before the new entry is the end of the old log, entries whole.
        size_t newest = text.rfind("\r\nLauncher: ");
        // The first search stopped at the line break that ends the newest time stamp; the one
        // before it, plus 2, is where that entry starts.
        newest = text.rfind("\r\n", newest - 1) + 2;
        // Without this the subtraction below could wrap around and make substr throw.
        ASSERT_LE(newest, old.size());
        EXPECT_EQ(old.substr(old.size() - newest), text.substr(0, newest));
    }
}

TEST_F(CrashLogFixture, UpdaterLogKeepsOnlyTheLatestEntry) {
    (void)updaterCrashLog("client update", "first");
    std::string p = updaterCrashLog("full client repair", "second");
    EXPECT_EQ(p, path::join({logs, "updater-crash.log"}));
    std::string text = test::readAll(p);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("\r\nContext: full client repair\r\nRecovered: second\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Launcher: "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST_F(CrashLogFixture, TrailingSpacesInLocalAppDataAreTrimmed) {
    test::EnvOverride spaced("LOCALAPPDATA", tmp.path + "   ");
    EXPECT_EQ(updaterWorkBase(), path::join({tmp.path, "Vendral", "Updater"}));
    // Checking the returned path shows that the log is really written below the trimmed folder,
    // not just that the name is right.
    EXPECT_TRUE(fileExists(updaterCrashLog("client update", "x")));
}

TEST_F(CrashLogFixture, UnsetLocalAppDataUsesTheTemporaryFolder) {
    test::EnvOverride unset("LOCALAPPDATA", "", true);
    EXPECT_EQ(updaterWorkBase(), path::join({tempDir(), "Vendral", "Updater"}));
}

TEST_F(CrashLogFixture, UncreatableFolderStillYieldsThePath) {
    // A file where the Vendral folder should be blocks the log folder.
    ASSERT_FALSE(writeFile(tmp / "Vendral", "not a folder"));
    // The path comes back even when nothing could be written, so a caller can't take it as proof
    // that the log exists.
    std::string p = launcherCrashLog("top-level launcher", "fault");
    EXPECT_EQ(p, path::join({logs, "launcher-crash.log"}));
    EXPECT_FALSE(pathExists(p));
    EXPECT_EQ(updaterCrashLog("client update", "fault"), path::join({logs, "updater-crash.log"}));
}

// A trace unwound from a captured context lists the same frames as one taken
// by the thread itself: the function that captured it first, then its callers.
[[gnu::noinline]] std::string traceHere(CONTEXT& c) {
    // Inlined, this function would have no frame of its own and the frame numbers in the test
    // below would shift by one.
    RtlCaptureContext(&c);
    return traceFromContext(c);
}

// The frames of a trace without their numbers.
std::vector<std::string> frames(const std::string& trace) {
    std::vector<std::string> out;
    // Must be a named object, because sregex_iterator keeps a pointer to it throughout the loop.
    std::regex line("  #\\d\\d ([^\r\n]+)");
    for (std::sregex_iterator i(trace.begin(), trace.end(), line), end; i != end; ++i) out.push_back((*i)[1]);
    return out;
}

TEST(CrashLog, TraceFromAContextWalksTheCallers) {
    CONTEXT c{};
    std::vector<std::string> fromContext = frames(traceHere(c)), own = frames(stackTrace());
    // Frame 0 lies in traceHere, frame 1 in this test; above them both traces see the same callers.
    ASSERT_GE(fromContext.size(), 4u);
    ASSERT_GE(own.size(), 3u);
    EXPECT_TRUE(startsWith(fromContext[0], "test_frame.exe+0x")) << fromContext[0];
    // The thread's own trace starts in this test, one frame later, so own[1] pairs with
    // fromContext[2]. The test's own frame is not compared: the two calls leave from different
    // addresses in it.
    EXPECT_EQ(fromContext[2], own[1]);
    EXPECT_EQ(fromContext[3], own[2]);
}

TEST(CrashLog, FailureTextOfCaughtExceptions) {
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        EXPECT_EQ(currentFailureText(), "boom");
    }
    try {
        throw 42;
    } catch (...) {
        // An int carries no what() text, so the test only asks for some message and leaves the
        // wording open.
        EXPECT_FALSE(currentFailureText().empty());
    }
}

}  // namespace
}  // namespace vdl
