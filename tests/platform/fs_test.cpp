#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/timefmt.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

TEST(Fs, NonAsciiFoldersRoundTrip) {
    test::TempDir tmp("fs");
    std::string folder = tmp / "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0\\\xE6\xBC\xA2\\deep";
    ASSERT_FALSE(makeDirs(folder));
    std::string file = path::join({folder, "\xC3\xA9.txt"});
    ASSERT_FALSE(writeFile(file, "one"));
    ASSERT_FALSE(appendFile(file, "two"));
    EXPECT_EQ(test::readAll(file), "onetwo");
    auto [info, err] = statPath(file);
    ASSERT_FALSE(err);
    EXPECT_EQ(info.size, 6);
    EXPECT_TRUE(fileExists(file));
    EXPECT_FALSE(fileExists(folder));

    auto [entries, lerr] = readDir(tmp.path);
    ASSERT_FALSE(lerr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].isDir);

    ASSERT_FALSE(removeAll(tmp / "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0"));
    EXPECT_FALSE(pathExists(folder));
    EXPECT_FALSE(removeAll(tmp / "missing"));
}

TEST(Fs, MissingFilesReportNotExist) {
    test::TempDir tmp("fs");
    EXPECT_TRUE(isNotExist(statPath(tmp / "nope").err));
    EXPECT_TRUE(isNotExist(readFile(tmp / "nope\\deeper").err));
    auto [entries, err] = readDir(tmp / "nope");
    EXPECT_TRUE(err);
}

TEST(Fs, ReadDirSortsByByteOrder) {
    test::TempDir tmp("fs");
    for (const char* n : {"b", "B", "a", "enUS", "Z"}) ASSERT_FALSE(writeFile(tmp / n, ""));
    auto [entries, err] = readDir(tmp.path);
    ASSERT_FALSE(err);
    std::string names;
    for (auto& e : entries) names += e.name + ",";
    // Windows file names ignore case, so "b" and "B" are one file.
    EXPECT_EQ(names, "Z,a,b,enUS,");
}

TEST(Fs, LongPathsWork) {
    test::TempDir tmp("fs");
    std::string deep = tmp.path;
    while (deep.size() < 300) deep = path::join({deep, "segment-of-a-long-path"});
    ASSERT_FALSE(makeDirs(deep));
    std::string file = path::join({deep, "file.bin"});
    ASSERT_FALSE(writeFile(file, "x"));
    EXPECT_EQ(test::readAll(file), "x");
    EXPECT_FALSE(removeAll(tmp / "segment-of-a-long-path"));
    EXPECT_FALSE(pathExists(file));
}

TEST(Fs, ReadOnlyFilesAreRemoved) {
    test::TempDir tmp("fs");
    std::string file = tmp / "ro.txt";
    ASSERT_FALSE(writeFile(file, "x"));
    SetFileAttributesW(winPath(file).c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(removePath(file));
    EXPECT_FALSE(pathExists(file));
}

TEST(Fs, AbsPathAndEnv) {
    auto [abs, err] = absPath("x\\..\\y");
    ASSERT_FALSE(err);
    EXPECT_TRUE(path::isAbs(abs));
    EXPECT_EQ(path::base(abs), "y");
    test::EnvOverride env("VDL_TEST_VAR", "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(expandEnvRefs("${VDL_TEST_VAR}\\x"), "\xC3\xA9t\xC3\xA9\\x");
}

TEST(Time, RFC3339) {
    EXPECT_EQ(formatRFC3339(2026, 12, 6, 9, 5, 7, 0), "2026-12-06T09:05:07Z");
    EXPECT_EQ(formatRFC3339(2026, 1, 2, 23, 59, 59, 60), "2026-01-02T23:59:59+01:00");
    EXPECT_EQ(formatRFC3339(2026, 1, 2, 3, 4, 5, -330), "2026-01-02T03:04:05-05:30");
    std::string now = nowRFC3339();
    EXPECT_GE(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace vdl
