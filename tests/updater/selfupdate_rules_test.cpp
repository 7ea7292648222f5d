// The launcher's own update: which "launcher" offers it takes, the version
// comparison, and what it accepts as a launcher executable.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "tests/support/testutil.h"
#include "updater/policy.h"
#include "updater/selfupdate_rules.h"

namespace vdl {
namespace {

TEST(LauncherVersion, DottedComparison) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> want;
    } cases[] = {
        {"2.2.9", "2.2.8", 1},       {"2.2.8", "2.2.8", 0},   {"2.2.8.0", "2.2.8", 0},
        {"2.10", "2.9.9", 1},        {"2.2.7", "2.2.8", -1},  {"3.0", "2.99.99.99", 1},
        {"2.2.8.1", "2.2.8", 1},     {"2", "1.0", std::nullopt},  // one number is no dotted version
        {"2.2.8-beta", "2.2.8", std::nullopt},  {"2..8", "2.2.8", std::nullopt},
        {"2.2.65536", "2.2.8", std::nullopt},   {"1.2.3.4.5", "1.2", std::nullopt},
        {"", "2.2.8", std::nullopt},            {" 2.2.9", "2.2.8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareDottedVersions(c.a, c.b), c.want);
    }
}

TEST(LauncherOffer, TakenOnlyWhenSignedHigherAndWellFormed) {
    const std::string digest(64, 'a');
    const LauncherRelease good{"2.3.0", "https://www.example.org/VendralLauncher.exe", digest, 3 << 20};
    struct Case {
        const char* name;
        bool signedManifest;
        std::optional<LauncherRelease> release;
        std::string problem;  // the entry could not be decoded
        const char* ignored;  // "" when taken; "-" when there is nothing to take or ignore
        bool builtInKey = true;      // verified by a key built into the executable
        bool forThisAddress = true;  // its "manifestUrl" names where it was fetched
    };
    auto with = [&](auto change) {
        LauncherRelease r = good;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"taken", true, good, "", ""},
        {"no entry", true, std::nullopt, "", "-"},
        {"unsigned", false, good, "", "not signed"},
        {"signed by a key from the settings", true, good, "", "not signed with a key built into the launcher", false},
        {"signed for another address, or none", true, good, "", "does not name the address it was fetched from", true, false},
        {"unreadable entry", true, std::nullopt, "cannot use string as size", "could not be read"},
        {"unreadable and unsigned", false, std::nullopt, "x", "not signed"},
        {"equal version", true, with([](auto& r) { r.Version = "2.2.8"; }), "", "not above 2.2.8"},
        {"equal with a fourth 0", true, with([](auto& r) { r.Version = "2.2.8.0"; }), "", "not above"},
        {"lower version", true, with([](auto& r) { r.Version = "2.2.7"; }), "", "not above"},
        {"not dotted", true, with([](auto& r) { r.Version = "next"; }), "", "not dotted"},
        {"no size", true, with([](auto& r) { r.Size = 0; }), "", "no size"},
        {"at the cap", true, with([](auto& r) { r.Size = kLauncherMaxBytes; }), "", ""},
        {"over the cap", true, with([](auto& r) { r.Size = kLauncherMaxBytes + 1; }), "", "above the limit"},
        {"short digest", true, with([](auto& r) { r.SHA256 = "abc"; }), "", "SHA-256"},
        {"ftp URL", true, with([](auto& r) { r.URL = "ftp://www.example.org/l.exe"; }), "", "http://"},
        {"credentials", true, with([](auto& r) { r.URL = "https://u:p@www.example.org/l.exe"; }), "", "credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.Version = "1";
        m.SignatureVerified = c.signedManifest;
        m.SignedByBuiltInKey = c.signedManifest && c.builtInKey;
        m.SignedForThisAddress = c.signedManifest && c.forThisAddress;
        m.Launcher = c.release;
        m.LauncherProblem = c.problem;
        LauncherDecision d = decideLauncherUpdate(m, "2.2.8");
        if (std::string(c.ignored).empty()) {
            ASSERT_TRUE(d.take) << d.ignored;
            EXPECT_EQ(d.take->URL, c.release->URL);
            EXPECT_TRUE(d.ignored.empty());
        } else {
            EXPECT_FALSE(d.take);
            if (std::string(c.ignored) == "-")
                EXPECT_TRUE(d.ignored.empty());
            else
                EXPECT_NE(d.ignored.find(c.ignored), std::string::npos) << d.ignored;
        }
    }
}

TEST(LauncherOffer, DecodedBesideTheClientsUpdate) {
    auto [m, err] = decodeManifest(
        R"({"version":"7","files":[],"launcher":{"version":"2.3.0","url":"https://h/l.exe","sha256":")" +
        std::string(64, 'B') + R"(","size":42,"other":1}})");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(m.Launcher);
    EXPECT_EQ(m.Launcher->Version, "2.3.0");
    EXPECT_EQ(m.Launcher->Size, 42);
    // A bad entry never stops the client's update: it is only left unused.
    auto [bad, berr] = decodeManifest(R"({"version":"7","launcher":{"version":"2.3.0","size":"big"}})");
    ASSERT_FALSE(berr) << berr.text();
    EXPECT_FALSE(bad.Launcher);
    EXPECT_FALSE(bad.LauncherProblem.empty());
    auto [wrong, werr] = decodeManifest(R"({"version":"7","launcher":"https://h/l.exe"})");
    ASSERT_FALSE(werr);
    EXPECT_FALSE(wrong.Launcher);
    EXPECT_NE(wrong.LauncherProblem.find("cannot use string"), std::string::npos) << wrong.LauncherProblem;
}

std::string testLauncherPath() {
    return path::join({path::dir(executablePath().value), VDL_TEST_LAUNCHER_DIR, "VendralLauncher.exe"});
}

TEST(LauncherExecutable, OnlyA64BitWindowProgramWithAVersionRecord) {
    // This test program is a 64-bit console program without a version record;
    // the launcher beside it is the real thing.
    auto [self, serr] = readFile(executablePath().value);
    ASSERT_FALSE(serr);
    auto [v, verr] = launcherExecutableVersion(self);
    EXPECT_NE(verr.text().find("console"), std::string::npos) << verr.text();
    auto [launcher, lerr] = readFile(testLauncherPath());
    ASSERT_FALSE(lerr) << testLauncherPath();
    auto [version, err] = launcherExecutableVersion(launcher);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(compareDottedVersions(version, VDL_TEST_LAUNCHER_VERSION), 0) << version;
    // Anything cut short or changed in its headers is refused, never misread.
    for (size_t cut : {size_t(0), size_t(2), size_t(64), size_t(0x80), size_t(0x200), launcher.size() / 2}) {
        SCOPED_TRACE(cut);
        auto [cv, cerr] = launcherExecutableVersion(launcher.substr(0, cut));
        EXPECT_TRUE(cerr) << cv;
    }
    std::string i386 = launcher;
    const size_t pe = static_cast<unsigned char>(i386[0x3C]) | static_cast<unsigned char>(i386[0x3D]) << 8;
    i386[pe + 4] = 0x4C;  // IMAGE_FILE_MACHINE_I386
    i386[pe + 5] = 0x01;
    EXPECT_NE(launcherExecutableVersion(i386).err.text().find("64-bit"), std::string::npos);
    EXPECT_NE(launcherExecutableVersion("#!/bin/sh\n").err.text().find("not a Windows executable"), std::string::npos);
}

}  // namespace
}  // namespace vdl
