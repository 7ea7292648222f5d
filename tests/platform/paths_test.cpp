#include <gtest/gtest.h>

#include <map>

#include "platform/paths.h"

namespace vdl::path {
namespace {

struct Case {
    const char* in;
    const char* want;
};

TEST(Paths, Clean) {
    const Case cases[] = {
        {"", "."},
        {"a\\b", "a\\b"},
        {"a//b", "a\\b"},
        {"a/./b/", "a\\b"},
        {"a/../..", ".."},
        {"../../a/b/../c", "..\\..\\a\\c"},
        {"/../a", "\\a"},
        {"\\Data\\patch.mpq", "\\Data\\patch.mpq"},
        {"C:", "C:."},
        {"C:\\", "C:\\"},
        {"C:/a/../..", "C:\\"},
        {"C:x\\..\\y", "C:y"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
        {"//server/share/x", "\\\\server\\share\\x"},
        {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
        {"Data//x/../patch-z.mpq", "Data\\patch-z.mpq"},
        {"a/../c:", ".\\c:"},
        {"ab:c", "ab:c"},
        {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
        {"C:\\Games\\\\..\\Games\\", "C:\\Games"},
        {"C:\\\xC3\xA9t\xC3\xA9\\..\\\xE6\xBC\xA2", "C:\\\xE6\xBC\xA2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean(c.in), c.want);
    }
}

TEST(Paths, VolumeAndAbs) {
    struct V {
        const char* in;
        const char* vol;
        bool abs;
    };
    const V cases[] = {
        {"C:\\x", "C:", true},
        {"C:x", "C:", false},
        {"C:", "C:", false},
        {"\\x", "", false},
        {"x\\y", "", false},
        {"\\\\server\\share\\x", "\\\\server\\share", true},
        {"\\\\server\\share", "\\\\server\\share", true},
        {"\\\\?\\C:\\x", "\\\\?\\C:", true},
        {"\\\\.\\COM1", "\\\\.\\COM1", true},
        {"\\??\\C:\\x", "\\??\\C:", true},
        {"\\\\.\\UNC\\srv\\share\\x", "\\\\.\\UNC\\srv\\share", true},
        {"//srv/share/x", "//srv/share", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(volumeName(c.in), c.vol);
        EXPECT_EQ(isAbs(c.in), c.abs);
    }
}

TEST(Paths, JoinDirBaseExt) {
    EXPECT_EQ(join({"a", "b"}), "a\\b");
    EXPECT_EQ(join({"C:", "x"}), "C:x");
    EXPECT_EQ(join({"a\\", "\\b"}), "a\\b");
    EXPECT_EQ(join({"", "a"}), "a");
    EXPECT_EQ(join({"a", ""}), "a");
    EXPECT_EQ(join({"", ""}), "");
    EXPECT_EQ(join({"C:\\Users\\p", "Desktop", "Vendral WOW Client"}), "C:\\Users\\p\\Desktop\\Vendral WOW Client");

    EXPECT_EQ(dir("C:\\a\\b.txt"), "C:\\a");
    EXPECT_EQ(dir("b.txt"), ".");
    EXPECT_EQ(dir("C:\\"), "C:\\");
    EXPECT_EQ(dir("\\\\srv\\share\\x"), "\\\\srv\\share\\");
    EXPECT_EQ(dir("a/b/c"), "a\\b");

    EXPECT_EQ(base("C:\\a\\b.txt"), "b.txt");
    EXPECT_EQ(base("C:\\a\\"), "a");
    EXPECT_EQ(base("C:\\"), "\\");
    EXPECT_EQ(base(""), ".");

    EXPECT_EQ(ext("a\\b.tar.gz"), ".gz");
    EXPECT_EQ(ext("tools.exe\\notes"), "");
    EXPECT_EQ(ext("x."), ".");
    EXPECT_EQ(ext("readme.txt.exe"), ".exe");
}

TEST(Paths, ExpandEnv) {
    std::map<std::string, std::string> env{{"HOME", "H"}, {"USERPROFILE", "C:\\Users\\p"}};
    auto lookup = [&](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    const Case cases[] = {
        {"$HOME/x", "H/x"},
        {"${HOME}x", "Hx"},
        {"$USERPROFILE\\Desktop", "C:\\Users\\p\\Desktop"},
        {"%USERPROFILE%\\Desktop", "%USERPROFILE%\\Desktop"},
        {"$UNSET\\a", "\\a"},
        {"a$", "a$"},
        {"a${}b", "ab"},
        {"${HOME", "HOME"},
        {"no refs", "no refs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expandEnv(c.in, lookup), c.want);
    }
}

}  // namespace
}  // namespace vdl::path
