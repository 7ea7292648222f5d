// The updater's pure rules: URL rule, update-path policy, manifest decoding, version record bytes.
#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/version_record.h"

namespace vdl {
namespace {

constexpr char kScheme[] = "updater URLs must begin with http:// or https://";
constexpr char kHost[] = "updater URL is missing a host name";
constexpr char kCreds[] = "updater URLs may not contain embedded credentials";

TEST(UpdateURL, Rules) {
    struct Case {
        const char* url;
        const char* want;  // "" = accepted, "*" = some parser error
    } cases[] = {
        {"http://www.vendral.net/update/manifest.json", ""},
        {"HTTPS://WWW.VENDRAL.NET/m.json", ""},
        {"  https://host:8443/m.json\t", ""},
        {"http://[::1]:8080/m.json", ""},
        {"ftp://host/m.json", kScheme},
        {"www.vendral.net/m.json", kScheme},
        {"", kScheme},
        {"file:///C:/m.json", kScheme},
        {"http:///m.json", kHost},
        {"http://:80/m.json", kHost},
        {"http:m.json", kHost},
        {"http://user@host/m.json", kCreds},
        {"http://user:pw@host/m.json", kCreds},
        {"http://@host/m.json", kCreds},
        {"http://ho st/m.json", "*"},
        {"http://host:port/m.json", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Error err = validateUpdateURL(c.url);
        if (std::string(c.want).empty())
            EXPECT_FALSE(err) << err.text();
        else if (std::string(c.want) == "*")
            EXPECT_TRUE(err);
        else
            EXPECT_EQ(err.text(), c.want);
    }
}

TEST(UpdatePath, Policy) {
    struct Case {
        const char* in;
        const char* clean;  // expected cleaned path, or null when refused
        const char* err;    // expected message when refused
    } cases[] = {
        {"Data/enUS/realmlist.wtf", "Data\\enUS\\realmlist.wtf", nullptr},
        {"Data//x/../patch-z.mpq", "Data\\patch-z.mpq", nullptr},
        {"/Data/patch-z.mpq", "\\Data\\patch-z.mpq", nullptr},
        {"  Data\\patch-4.MPQ  ", "Data\\patch-4.MPQ", nullptr},
        {"Data/.vdl-update/x.txt", "Data\\.vdl-update\\x.txt", nullptr},
        {"Data/patch.exe.txt", "Data\\patch.exe.txt", nullptr},
        {"tools.exe/notes.txt", "tools.exe\\notes.txt", nullptr},
        {"Data/notes", "Data\\notes", nullptr},
        {"Interface/AddOns/Console/readme.txt", "Interface\\AddOns\\Console\\readme.txt", nullptr},
        {"Data/\xC3\xA9t\xC3\xA9.mpq", "Data\\\xC3\xA9t\xC3\xA9.mpq", nullptr},
        {"", nullptr, "empty update path"},
        {" \t ", nullptr, "empty update path"},
        {"C:\\x.txt", nullptr, "absolute update paths are not allowed"},
        {"C:x.txt", nullptr, "absolute update paths are not allowed"},
        {"c:/Data/x.txt", nullptr, "absolute update paths are not allowed"},
        {"\\\\server\\share\\x.txt", nullptr, "absolute update paths are not allowed"},
        {"//server/share/x.txt", nullptr, "absolute update paths are not allowed"},
        {"\\\\?\\C:\\x.txt", nullptr, "absolute update paths are not allowed"},
        {"../Wow.exe", nullptr, "update path traversal rejected"},
        {"a/../..", nullptr, "update path traversal rejected"},
        {".", nullptr, "update path traversal rejected"},
        {"Data/..", nullptr, "update path traversal rejected"},
        {"Data/../../x.txt", nullptr, "update path traversal rejected"},
        {".VDL-Update/state.json", nullptr, "reserved updater path rejected: .VDL-Update\\state.json"},
        {".vdl-update-backup/a/b", nullptr, "reserved updater path rejected: .vdl-update-backup\\a\\b"},
        {"/.vdl-update/x", nullptr, "reserved updater path rejected: \\.vdl-update\\x"},
        {"Interface/AddOns/VendralLauncher.EXE", nullptr,
         "launcher-owned file may not be replaced by a client update: Interface\\AddOns\\VendralLauncher.EXE"},
        {"launcher.config.json", nullptr,
         "launcher-owned file may not be replaced by a client update: launcher.config.json"},
        {"x/../VendralManifestBuilder.exe", nullptr,
         "launcher-owned file may not be replaced by a client update: x\\..\\VendralManifestBuilder.exe"},
        {"Data/Readme.JS", nullptr, "executable/script update rejected: Data\\Readme.JS"},
        {"readme.txt.exe", nullptr, "executable/script update rejected: readme.txt.exe"},
        {"Wow.exe", nullptr, "executable/script update rejected: Wow.exe"},
        // Windows name pitfalls: each would reach another file than the name says.
        {"Data/patch.exe.", nullptr,
         "unsafe Windows file name rejected: Data\\patch.exe. (name ending in a dot or space: \"patch.exe.\")"},
        {"VendralLauncher.exe. ", nullptr,
         "unsafe Windows file name rejected: VendralLauncher.exe. (name ending in a dot or space: "
         "\"VendralLauncher.exe.\")"},
        {"Data /x.mpq", nullptr,
         "unsafe Windows file name rejected: Data \\x.mpq (name ending in a dot or space: \"Data \")"},
        {"Data/patch.mpq:payload", nullptr,
         "unsafe Windows file name rejected: Data\\patch.mpq:payload (name holding a colon: "
         "\"patch.mpq:payload\")"},
        {"Data/NUL", nullptr, "unsafe Windows file name rejected: Data\\NUL (reserved device name: \"NUL\")"},
        {"con.txt", nullptr, "unsafe Windows file name rejected: con.txt (reserved device name: \"con.txt\")"},
        {"Data/COM1.mpq", nullptr,
         "unsafe Windows file name rejected: Data\\COM1.mpq (reserved device name: \"COM1.mpq\")"},
        {"lpt9/x.txt", nullptr, "unsafe Windows file name rejected: lpt9\\x.txt (reserved device name: \"lpt9\")"},
        {"Data/a\x01.mpq", nullptr,
         "unsafe Windows file name rejected: Data\\a\x01.mpq (name holding a character Windows does not allow: "
         "\"a\\x01.mpq\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto [clean, err] = validateRelativeUpdatePath(c.in);
        if (c.clean) {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(clean, c.clean);
        } else {
            EXPECT_EQ(err.text(), c.err);
        }
    }
}

TEST(UpdatePath, AllBlockedExtensionsAnyCase) {
    for (const char* ext : {".exe", ".dll", ".sys", ".com", ".scr", ".msi", ".msp", ".cmd", ".bat", ".ps1",
                            ".vbs", ".js", ".jse", ".wsf", ".hta", ".lnk"}) {
        std::string upper = ext;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        for (const std::string& e : {std::string(ext), upper}) {
            SCOPED_TRACE(e);
            EXPECT_EQ(validateRelativeUpdatePath("Data/x" + e).err.text(),
                      "executable/script update rejected: Data\\x" + e);
        }
    }
    for (const char* ok : {".mpq", ".wtf", ".txt", ".exe1", ".jsx", ".lnk2", ".toc", ".lua", ".xml"})
        EXPECT_FALSE(validateRelativeUpdatePath(std::string("Data/x") + ok).err) << ok;
}

TEST(ManifestDecode, TypesAndKeys) {
    auto [m, err] = decodeManifest(R"({
        "VERSION": "ignored, the exact key wins", "version": "3.3.5-v7 ",
        "ClearCache": true, "unknown": {"x": [1, 2]},
        "files": [
            {"path": "Data/a.mpq", "URL": "http://h/a", "SHA256": "AB", "size": 12},
            null,
            {"Path": null, "size": null}
        ],
        "delete": ["old.txt", null]
    })");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Version, "3.3.5-v7 ");
    EXPECT_TRUE(m.ClearCache);
    ASSERT_EQ(m.Files.size(), 3u);
    EXPECT_EQ(m.Files[0].Path, "Data/a.mpq");
    EXPECT_EQ(m.Files[0].URL, "http://h/a");
    EXPECT_EQ(m.Files[0].SHA256, "AB");
    EXPECT_EQ(m.Files[0].Size, 12);
    EXPECT_EQ(m.Files[1].Path, "");
    EXPECT_EQ(m.Files[2].Size, 0);
    ASSERT_EQ(m.Delete.size(), 2u);
    EXPECT_EQ(m.Delete[1], "");

    auto [empty, eerr] = decodeManifest(R"({"version": "1", "files": null, "delete": null, "clearCache": null})");
    ASSERT_FALSE(eerr);
    EXPECT_TRUE(empty.Files.empty());
    EXPECT_FALSE(empty.ClearCache);

    for (const char* bad : {
             R"({"version": 7})",
             R"({"version": "1", "clearCache": "yes"})",
             R"({"version": "1", "files": {}})",
             R"({"version": "1", "files": ["Data/a.mpq"]})",
             R"({"version": "1", "files": [{"size": "12"}]})",
             R"({"version": "1", "files": [{"size": 1.5}]})",
             R"({"version": "1", "files": [{"size": 1e3}]})",
             R"({"version": "1", "files": [{"size": 9223372036854775808}]})",
             R"({"version": "1", "delete": "old.txt"})",
             R"({"version": "1", "delete": [1]})",
             R"({"version": "1"} {})",
             R"({"version": "1",})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(decodeManifest(bad).err);
    }
}

TEST(VersionRecord, ExactBytes) {
    EXPECT_EQ(encodeClientVersionRecord({{"version", "3.3.5a <r7> & more"},
                                         {"updatedAt", "2026-12-16T09:30:00+01:00"},
                                         {"manifestUrl", "http://h/m.json?a=1&b=\"2\"\\"}}),
              "{\n"
              "  \"manifestUrl\": \"http://h/m.json?a=1\\u0026b=\\\"2\\\"\\\\\",\n"
              "  \"updatedAt\": \"2026-12-16T09:30:00+01:00\",\n"
              "  \"version\": \"3.3.5a \\u003cr7\\u003e \\u0026 more\"\n"
              "}");
    EXPECT_EQ(encodeClientVersionRecord({{"version", "1\n\xC3\xA9"}, {"installedAt", "2026-12-16T08:30:00Z"}}),
              "{\n  \"installedAt\": \"2026-12-16T08:30:00Z\",\n  \"version\": \"1\\n\xC3\xA9\"\n}");
}

}  // namespace
}  // namespace vdl
