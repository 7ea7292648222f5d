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
        // Optionals are compared whole: a text that is no version must give no value, and an
        // answer of 0 would fail the row.
        EXPECT_EQ(compareDottedVersions(c.a, c.b), c.want);
    }
}

// Each row sets the manifest's flags and its launcher entry by hand and asks decideLauncherUpdate
// directly, so no signature is computed and nothing is downloaded.
TEST(LauncherOffer, TakenOnlyWhenSignedHigherAndWellFormed) {
    const std::string digest(64, 'a');
    // Minimum version and rollout are left at their defaults. The offer is still taken for bucket
    // 99, so the defaults hold back no installation.
    const LauncherRelease good{"2.3.0", "https://www.example.org/VendralLauncher.exe", digest, 3 << 20};
    struct Case {
        const char* name;
        bool signedManifest;
        std::optional<LauncherRelease> release;
        std::string problem;  // the entry could not be decoded
        const char* ignored;  // "" when taken; "-" when there is nothing to take or ignore
        // Rows that end before these two flags get true, so a row has to spell them out only to
        // switch one off.
        bool builtInKey = true;      // verified by a key built into the executable
        bool forThisAddress = true;  // its "manifestUrl" names where it was fetched
    };
    // Changes a copy, so `good` stays valid for the rows after it.
    auto with = [&](auto change) {
        LauncherRelease r = good;
        change(r);
        return r;
    };
    // The order of the checks shows in the rows with two faults: an unreadable entry in an
    // unsigned manifest is reported as unsigned. The size cap is inclusive, so kLauncherMaxBytes
    // passes and one byte more is refused.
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
        // Both flags also need the signature, so a row cannot describe an unsigned manifest that
        // still claims a built-in key or its own address.
        m.SignedByBuiltInKey = c.signedManifest && c.builtInKey;
        m.SignedForThisAddress = c.signedManifest && c.forThisAddress;
        m.Launcher = c.release;
        m.LauncherProblem = c.problem;
        LauncherDecision d = decideLauncherUpdate(m, "2.2.8", 99);
        // Converted to std::string because comparing the bare pointers would compare addresses,
        // not text.
        if (std::string(c.ignored).empty()) {
            // ASSERT rather than EXPECT, since the next line dereferences the offer.
            ASSERT_TRUE(d.take) << d.ignored;
            EXPECT_EQ(d.take->URL, c.release->URL);
            EXPECT_TRUE(d.ignored.empty());
        } else {
            EXPECT_FALSE(d.take);
            // With no entry at all there is neither an offer nor a reason, which keeps "nothing
            // offered" apart from "offered but refused".
            if (std::string(c.ignored) == "-")
                EXPECT_TRUE(d.ignored.empty());
            else
                EXPECT_NE(d.ignored.find(c.ignored), std::string::npos) << d.ignored;
        }
    }
}

// "rollout" keeps an offer to the installations below it; "minimumVersion"
// overrides it, and makes Play wait for a launcher that reaches it.
TEST(LauncherOffer, RolloutAndMinimumVersion) {
    const std::string digest(64, 'a');
    struct Case {
        const char* name;
        const char* version;  // offered
        const char* minimum;
        int64_t rollout;
        // The offer is taken when the bucket is below the rollout: at 10%, bucket 9 takes it and
        // bucket 10 does not. Buckets run from 0 to 99, so 0 reaches none and 100 reaches all.
        // Values outside 0 to 100 are refused, not clamped.
        int bucket;            // this installation's
        bool taken;
        // Set independently of whether the offer is taken: with 2.2.8 offered and a minimum of
        // 2.2.9, nothing is taken, yet 2.2.9 is still required. A minimum from a manifest without
        // a built-in key's signature leaves it empty.
        const char* required;  // "" when the running 2.2.8 meets the minimum
        const char* ignored;   // part of the reason, when not taken
        bool builtInKey = true;
    } cases[] = {
        {"rollout 0 reaches no one", "2.3.0", "", 0, 0, false, "", "outside its rollout of 0%"},
        {"rollout 100 reaches everyone", "2.3.0", "", 100, 99, true, "", ""},
        {"just below the rollout", "2.3.0", "", 10, 9, true, "", ""},
        {"at the rollout", "2.3.0", "", 10, 10, false, "", "installation (10) is outside its rollout of 10%"},
        {"rollout above 100", "2.3.0", "", 101, 0, false, "", "not a percentage from 0 to 100"},
        {"rollout below 0", "2.3.0", "", -1, 0, false, "", "not a percentage"},
        {"minimum above overrides rollout 0", "2.3.0", "2.3.0", 0, 99, true, "2.3.0", ""},
        {"minimum equal to the running one", "2.3.0", "2.2.8", 0, 99, false, "", "outside its rollout"},
        {"minimum below the running one", "2.3.0", "2.2", 100, 0, true, "", ""},
        {"equal with a fourth 0", "2.3.0", "2.2.8.0", 100, 0, true, "", ""},
        {"minimum above, nothing newer offered", "2.2.8", "2.2.9", 100, 0, false, "2.2.9", "not above 2.2.8"},
        {"minimum above the offer", "2.3.0", "2.4", 100, 0, false, "2.4", "below its minimumVersion 2.4"},
        {"minimum not dotted", "2.3.0", "latest", 100, 0, false, "", "minimumVersion \"latest\" is not dotted"},
        {"a settings key's minimum counts for nothing", "2.3.0", "9.0", 100, 0, false, "", "not signed with a key built",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.SignatureVerified = m.SignedForThisAddress = true;
        // The other two flags stay true, so the last row is refused for its key alone.
        m.SignedByBuiltInKey = c.builtInKey;
        m.Launcher = LauncherRelease{c.version, "https://www.example.org/VendralLauncher.exe", digest, 1 << 20,
                                     c.minimum, c.rollout};
        LauncherDecision d = decideLauncherUpdate(m, "2.2.8", c.bucket);
        // EXPECT lets a failing row go on to show its required version and reason too.
        EXPECT_EQ(d.take.has_value(), c.taken) << d.ignored;
        EXPECT_EQ(d.required, c.required);
        if (c.taken)
            EXPECT_EQ(d.ignored, "");
        else
            EXPECT_NE(d.ignored.find(c.ignored), std::string::npos) << d.ignored;
    }
}

// The largest 64-bit value, 18446744073709551615, must give 15; going through a signed type would
// turn it into -1.
TEST(LauncherOffer, RolloutBucketIsTheSpreadValueModulo100) {
    const struct {
        uint64_t value;
        int bucket;
    } cases[] = {{0, 0}, {99, 99}, {100, 0}, {12345, 45}, {~uint64_t(0), 15}};
    for (const auto& c : cases) EXPECT_EQ(rolloutBucket(c.value), c.bucket) << c.value;
}

// Two kinds of failure are kept apart: an error for the whole manifest, and LauncherProblem for
// the launcher entry alone. The second is what decideLauncherUpdate later reports as an entry that
// could not be read.
TEST(LauncherOffer, DecodedBesideTheClientsUpdate) {
    // The unknown "other" field must be ignored, so manifests can gain fields without breaking
    // this decoder.
    auto [m, err] = decodeManifest(
        R"({"version":"7","files":[],"launcher":{"version":"2.3.0","url":"https://h/l.exe","sha256":")" +
        std::string(64, 'B') + R"(","size":42,"other":1}})");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(m.Launcher);
    EXPECT_EQ(m.Launcher->Version, "2.3.0");
    EXPECT_EQ(m.Launcher->Size, 42);
    EXPECT_EQ(m.Launcher->Rollout, 100) << "absent, every installation takes it";
    EXPECT_EQ(m.Launcher->MinimumVersion, "");
    // No URL, digest or size is given, and the entry still decodes: judging whether an offer is
    // complete is left to decideLauncherUpdate.
    auto [staged, serr] = decodeManifest(
        R"({"version":"7","launcher":{"version":"2.3.0","minimumVersion":"2.2.5","rollout":10}})");
    ASSERT_FALSE(serr) << serr.text();
    ASSERT_TRUE(staged.Launcher) << staged.LauncherProblem;
    EXPECT_EQ(staged.Launcher->MinimumVersion, "2.2.5");
    EXPECT_EQ(staged.Launcher->Rollout, 10);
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

// Starts from the test program's own folder, so the result does not depend on the directory the
// tests are run from.
std::string testLauncherPath() {
    return path::join({path::dir(executablePath().value), VDL_TEST_LAUNCHER_DIR, "VendralLauncher.exe"});
}

// The check takes the file's bytes rather than a path, which lets the test cut and patch copies in
// memory.
TEST(LauncherExecutable, OnlyA64BitWindowProgramWithAVersionRecord) {
    // This test program is a 64-bit console program without a version record;
    // the launcher beside it is the real thing.
    auto [self, serr] = readFile(executablePath().value);
    ASSERT_FALSE(serr);
    auto [v, verr] = launcherExecutableVersion(self);
    // The program also lacks a version record, so this expects the console check to be the one
    // that answers.
    EXPECT_NE(verr.text().find("console"), std::string::npos) << verr.text();
    auto [launcher, lerr] = readFile(testLauncherPath());
    ASSERT_FALSE(lerr) << testLauncherPath();
    auto [version, err] = launcherExecutableVersion(launcher);
    ASSERT_FALSE(err) << err.text();
    // Compared as versions, so a fourth part of 0 on one side does no harm, while an undotted text
    // gives no value and fails.
    EXPECT_EQ(compareDottedVersions(version, VDL_TEST_LAUNCHER_VERSION), 0) << version;
    // Anything cut short or changed in its headers is refused, never misread.
    for (size_t cut : {size_t(0), size_t(2), size_t(64), size_t(0x80), size_t(0x200), launcher.size() / 2}) {
        SCOPED_TRACE(cut);
        // The cuts run from an empty file through the bare two-byte mark and the 64-byte DOS
        // header, which then points past the end, to half of the file.
        auto [cv, cerr] = launcherExecutableVersion(launcher.substr(0, cut));
        EXPECT_TRUE(cerr) << cv;
    }
    std::string i386 = launcher;
    // Offset 0x3C holds the little-endian position of the PE header; its low two bytes are enough
    // for a header below 64 KiB. Bytes 80 01 would give 0x180. Without the unsigned casts, a byte
    // of 0x80 or more would turn negative and spoil the sum.
    const size_t pe = static_cast<unsigned char>(i386[0x3C]) | static_cast<unsigned char>(i386[0x3D]) << 8;
    // The machine field follows the four-byte PE signature, hence +4, and 4C 01 reads as 0x014C.
    // The other headers still describe a 64-bit program, so the refusal must come from this field.
    i386[pe + 4] = 0x4C;  // IMAGE_FILE_MACHINE_I386
    i386[pe + 5] = 0x01;
    EXPECT_NE(launcherExecutableVersion(i386).err.text().find("64-bit"), std::string::npos);
    EXPECT_NE(launcherExecutableVersion("#!/bin/sh\n").err.text().find("not a Windows executable"), std::string::npos);
}

}  // namespace
}  // namespace vdl
