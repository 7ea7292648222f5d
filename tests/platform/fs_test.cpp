#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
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

// A folder's listing gives each file the stamp that opening the file gives,
// whatever the letter case it is looked up by; what the listing cannot vouch
// for is opened one file at a time, with the same result or error.
TEST(Fs, FolderListingStampsMatchFileStamp) {
    test::TempDir tmp("fs");
    const std::string dir = tmp / "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
    ASSERT_FALSE(makeDirs(path::join({dir, "Sub"})));
    test::writeAll(path::join({dir, "archive.MPQ"}), std::string(300000, 'a'));
    test::writeAll(path::join({dir, "\xC3\xA9t\xC3\xA9.txt"}), "summer");
    test::writeAll(path::join({dir, "empty"}), "");
    const char* spelt[] = {"ARCHIVE.mpq", "\xC3\x89T\xC3\x89.TXT", "Empty"};

    auto [listed, lerr] = listFolderStamps(dir);
    ASSERT_FALSE(lerr) << lerr.text();
    for (const char* name : spelt) {
        const FileStamp* s = listed.find(name);
        ASSERT_NE(s, nullptr) << name;
        auto [want, err] = fileStamp(path::join({dir, name}));
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(*s, want) << name;
    }
    EXPECT_EQ(listed.find("Sub"), nullptr);
    EXPECT_EQ(listed.find("missing"), nullptr);

    // Replaced by another file of the same length and time: only the file ID tells.
    const std::string archive = path::join({dir, "archive.MPQ"}), other = path::join({dir, "other.tmp"});
    const FileStamp old = *listed.find("archive.MPQ");
    test::writeAll(other, std::string(300000, 'b'));
    {
        auto [f, err] = openFile(other, OpenMode::WriteAppend);
        ASSERT_FALSE(err) << err.text();
        ASSERT_FALSE(f.setLastWriteTime(static_cast<uint64_t>(old.writeTime)));
    }
    ASSERT_FALSE(renameReplace(other, archive));
    auto [again, aerr] = listFolderStamps(dir);
    ASSERT_FALSE(aerr) << aerr.text();
    ASSERT_NE(again.find("archive.MPQ"), nullptr);
    const FileStamp now = *again.find("archive.MPQ");
    EXPECT_EQ(now.size, old.size);
    EXPECT_EQ(now.writeTime, old.writeTime);
    EXPECT_NE(now.index, old.index);
    EXPECT_EQ(now, fileStamp(archive).value);

    // Many paths at once: folders that can be listed (one past the length that
    // takes the \\?\ form), a folder that is missing, a file in a folder's place.
    std::string deep = tmp.path;
    while (deep.size() < 300) deep = path::join({deep, "segment-of-a-long-path"});
    ASSERT_FALSE(makeDirs(deep));
    test::writeAll(path::join({deep, "one"}), "1");
    test::writeAll(path::join({deep, "two"}), "22");
    test::writeAll(tmp / "plain.bin", "x");
    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {path::join({dir, spelt[0]}), true},       {path::join({dir, spelt[1]}), true},
        {path::join({dir, spelt[2]}), true},       {path::join({dir, "Sub"}), false},
        {path::join({dir, "missing"}), false},     {tmp / "gone\\a", false},
        {tmp / "gone\\b", false},                  {tmp / "plain.bin\\a", false},
        {tmp / "plain.bin\\b", false},             {path::join({deep, "one"}), true},
        {path::join({deep, "TWO"}), true},         {tmp / "plain.bin", true},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    const auto got = fileStamps(paths);
    ASSERT_EQ(got.size(), paths.size());
    // A StampTaker gives the same, the second time from the volumes it kept.
    StampTaker taker;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        auto [want, err] = fileStamp(paths[i]);
        EXPECT_EQ(!err, cases[i].found) << err.text();
        EXPECT_EQ(!got[i].err, cases[i].found) << got[i].err.text();
        EXPECT_EQ(errorCode(got[i].err), errorCode(err));
        if (!err && !got[i].err) {
            EXPECT_EQ(got[i].value, want);
        }
        for (int round = 0; round < 2; ++round) {
            auto [taken, terr] = taker.take(paths[i]);
            EXPECT_EQ(!terr, cases[i].found) << terr.text();
            EXPECT_EQ(errorCode(terr), errorCode(err));
            if (!err && !terr) {
                EXPECT_EQ(taken, want);
            }
        }
    }
}

TEST(Fs, ReadOnlyFilesAreRemoved) {
    test::TempDir tmp("fs");
    std::string file = tmp / "ro.txt";
    ASSERT_FALSE(writeFile(file, "x"));
    SetFileAttributesW(winPath(file).c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(removePath(file));
    EXPECT_FALSE(pathExists(file));
}

// The link check places a file by its resolved path; one that cannot be placed
// (no resolved path for it or its folder) counts as shared, never as its own.
TEST(Fs, AFileThatCannotBePlacedCountsAsShared) {
    struct Case {
        const wchar_t *file, *folder;
        bool leaves;
    } cases[] = {
        {L"\\\\?\\Z:\\tmp\\\u00e9t\u00e9\\f.txt", L"\\\\?\\Z:\\tmp\\\u00c9T\u00c9", false},
        {L"\\\\?\\C:\\f.txt", L"\\\\?\\C:", false},
        {L"\\\\?\\Z:\\outside\\f.txt", L"\\\\?\\Z:\\tmp", true},
        {L"", L"\\\\?\\Z:\\tmp", true},
        {L"\\\\?\\Z:\\tmp\\f.txt", L"", true},
        {L"f.txt", L"\\\\?\\Z:\\tmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.file) + " in " + toUtf8(c.folder));
        EXPECT_EQ(finalPathLeavesFolder(c.file, c.folder), c.leaves);
    }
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
