// The updater's pure rules: URL rule, update-path policy, manifest decoding, version record bytes;
// and what the manifest fetch and the file download make of hostile servers.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "net/http.h"
#include "base/text.h"
#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"
#include "updater/files.h"
#include "updater/manifest.h"
#include "updater/version_record.h"

namespace vdl {
namespace {

// The table below compares these three messages as whole text, so a change of wording in the
// updater has to be made here too. The scheme message is about the scheme alone: "http:m.json" has
// an allowed scheme without the slashes and gets the host message instead.
constexpr char kScheme[] = "updater URLs must begin with http:// or https://";
constexpr char kHost[] = "updater URL is missing a host name";
constexpr char kCreds[] = "updater URLs may not contain embedded credentials";

// Each row gives one address and the verdict it must get from validateUpdateURL. The accepted rows
// show that letter case in the scheme and blanks around the address do not matter, and that an @
// counts as credentials only in the authority part, before the path begins.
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
        // What follows "#" or "?" before the first "/" is user information to WinHTTP.
        {"http://good.example#@evil.example/m.json", kCreds},
        {"http://good.example?@evil.example/m.json", kCreds},
        {"http://good.example/m.json?mail=realm@vendral.net#a@b", ""},
        // An @ after the authority is no credential.
        {"http://host/x?u=a@b", ""},
        {"https://host:8443/a@b/m.json", ""},
        {"http://ho st/m.json", "*"},
        {"http://host:port/m.json", "*"},
    };
    for (const auto& c : cases) {
        // The checks below do not stop the loop, so the trace is what tells which address a
        // failure belongs to.
        SCOPED_TRACE(c.url);
        Error err = validateUpdateURL(c.url);
        // `want` is wrapped in std::string so that its characters are compared and not its
        // pointer. The "*" rows ask only for some error, which leaves the wording of parser
        // messages free to change.
        if (std::string(c.want).empty())
            EXPECT_FALSE(err) << err.text();
        else if (std::string(c.want) == "*")
            EXPECT_TRUE(err);
        else
            EXPECT_EQ(err.text(), c.want);
    }
}

// Rows where several rules could apply also fix the order of the rules. "../Wow.exe" is reported
// as traversal, "Data/patch.exe." as an unsafe name and "VendralLauncher.EXE" as launcher-owned,
// although each also looks like a program. Accepted paths come back cleaned, while a refusal
// quotes the path with backslashes but before its dots are resolved, as in
// "x\..\VendralManifestBuilder.exe".
TEST(UpdatePath, Policy) {
    constexpr char kTraversal[] = "update path traversal rejected";
    constexpr char kAbsolute[] = "absolute update paths are not allowed";
    struct Case {
        const char* in;
        // This pointer also selects the branch in the loop below, so a row sets either `clean` or
        // `err` and leaves the other null.
        const char* clean;  // expected cleaned path, or null when refused
        const char* err;    // expected message (or its start, ending in "...") when refused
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
        // Hostile spellings a manifest may use to leave the client folder or to
        // reach another file than the one it names.
        // Traversal in every separator spelling; the client root itself counts too.
        {"..\\Wow.exe", nullptr, kTraversal},
        {"..//Wow.exe", nullptr, kTraversal},
        {"./../x.txt", nullptr, kTraversal},
        {"Data\\..\\..\\Wow.exe", nullptr, kTraversal},
        {"a/b/../c/../../../x.txt", nullptr, kTraversal},
        {"/", nullptr, kTraversal},
        {"\\.", nullptr, kTraversal},
        {"/Data/..", nullptr, kTraversal},
        // A ".." above a leading backslash stays at the root; escapes are names, not dots.
        {"\\..\\x.txt", "\\x.txt", nullptr},
        {"%2e%2e/x.txt", "%2e%2e\\x.txt", nullptr},
        // Device, verbatim and NT prefixes.
        {"\\\\?\\C:\\x.txt", nullptr, kAbsolute},
        {"//?/C:/x.txt", nullptr, kAbsolute},
        {"\\\\.\\C:\\x.txt", nullptr, kAbsolute},
        {"\\\\.\\UNC\\srv\\share\\x.txt", nullptr, kAbsolute},
        {"\\??\\C:\\x.txt", nullptr, kAbsolute},
        {"/?" "?/C:/x.txt", nullptr, kAbsolute},
        {"\\\\.\\PhysicalDrive0", nullptr, kAbsolute},
        {"Data/C:x.txt", nullptr, "unsafe Windows file name rejected: ..."},
        // Names Windows reads otherwise: dots and spaces, devices in any case and form, streams.
        {"...", nullptr, "unsafe Windows file name rejected: ... (name ending in a dot or space: \"...\")"},
        {".. /x.txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/patch.mpq. . .", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/cOn", nullptr, "unsafe Windows file name rejected: Data\\cOn (reserved device name: \"cOn\")"},
        {"Data/aux.mpq.txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/NUL .txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/Nul  ", nullptr, "unsafe Windows file name rejected: Data\\Nul (reserved device name: \"Nul\")"},
        {"Data/com\xC2\xB9.mpq", nullptr, "unsafe Windows file name rejected: ..."},
        {"CONOUT$/x.txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/lpt1./x.txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/patch.mpq::$DATA", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data:stream/x.txt", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/a\tb.mpq", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/a\x7f\x1f.mpq", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/a|b*c?.mpq", nullptr, "unsafe Windows file name rejected: ..."},
        // 8.3 aliases of files the rules refuse by their long names.
        {"LAUNCH~1.JSO", nullptr,
         "unsafe Windows file name rejected: LAUNCH~1.JSO (name shaped like a short 8.3 alias: \"LAUNCH~1.JSO\")"},
        {"VDL-UP~1/state.json", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/PATCH~12.MPQ", nullptr, "unsafe Windows file name rejected: ..."},
        {"Data/patch~1.mpq.txt", "Data\\patch~1.mpq.txt", nullptr},
        {"Data/long-name~1.txt", "Data\\long-name~1.txt", nullptr},
        {"Data/~1.txt", "Data\\~1.txt", nullptr},
        // Reserved and launcher-owned names in other letter cases and after cleaning.
        {".Vdl-Update-Backup/x.txt", nullptr, "reserved updater path rejected: .Vdl-Update-Backup\\x.txt"},
        {"x/../.VDL-UPDATE/x.txt", nullptr, "reserved updater path rejected: x\\..\\.VDL-UPDATE\\x.txt"},
        {"Data/../LAUNCHER.CONFIG.JSON", nullptr, "launcher-owned file may not be replaced by a client update: ..."},
        {"Data/x.ExE", nullptr, "executable/script update rejected: Data\\x.ExE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The path goes in exactly as a manifest could spell it. Blanks around it are dropped
        // before the rules run: "Data/Nul  " is refused as the device name "Nul", not for ending
        // in a space.
        auto [clean, err] = validateRelativeUpdatePath(c.in);
        // Accepted rows have to be handled first: their `err` is null, and building a std::string
        // from a null pointer is undefined.
        if (c.clean) {
            EXPECT_FALSE(err) << err.text();
            // Compares the cleaned path too, since acceptance alone would not show where the file
            // lands: "Data//x/../patch-z.mpq" must become "Data\patch-z.mpq".
            EXPECT_EQ(clean, c.clean);
        } else if (std::string want = c.err; endsWith(want, "...")) {
            // Cuts off the three dots and compares the rest as a prefix, so "unsafe Windows file
            // name rejected: ..." leaves the path and the reason open. The subtraction cannot
            // wrap, because `want` is known to end in three characters.
            EXPECT_TRUE(startsWith(err.text(), want.substr(0, want.size() - 3))) << err.text();
        } else {
            // The row for the path "..." belongs here: its message holds three dots in the middle
            // but ends in a parenthesis, so it is compared whole.
            EXPECT_EQ(err.text(), want);
        }
    }
}

// Runs every blocked extension through the policy in lower and in upper case, then checks that
// names which merely resemble one still pass.
TEST(UpdatePath, AllBlockedExtensionsAnyCase) {
    for (const char* ext : {".exe", ".dll", ".sys", ".com", ".scr", ".msi", ".msp", ".cmd", ".bat", ".ps1",
                            ".vbs", ".js", ".jse", ".wsf", ".hta", ".lnk",
                            // What Windows also runs or opens as a program.
                            ".pif", ".cpl", ".msc", ".jar", ".reg", ".vbe", ".wsh", ".url", ".appref-ms", ".scf",
                            ".application", ".gadget", ".msh", ".msh1", ".msh2", ".mshxml", ".msh1xml", ".msh2xml",
                            ".ps1xml", ".psc1"}) {
        std::string upper = ext;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and plain char may be signed. Dots, digits and hyphens stay as they are,
        // so ".ps1xml" becomes ".PS1XML".
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        for (const std::string& e : {std::string(ext), upper}) {
            SCOPED_TRACE(e);
            // The rule ignores case but the message keeps the spelling it was given: "Data/x.EXE"
            // is reported as "Data\x.EXE".
            EXPECT_EQ(validateRelativeUpdatePath("Data/x" + e).err.text(),
                      "executable/script update rejected: Data\\x" + e);
        }
    }
    // The match must cover the whole extension. ".exe1" and ".jars" are blocked ones with a
    // character added, ".ms" is the start of several blocked ones, and ".ps1x" lies between ".ps1"
    // and ".ps1xml"; none of them may be refused.
    for (const char* ok : {".mpq", ".wtf", ".txt", ".exe1", ".jsx", ".lnk2", ".toc", ".lua", ".xml", ".ms", ".jars",
                           ".urls", ".regx", ".ps1x", ".scfg", ".applications"})
        EXPECT_FALSE(validateRelativeUpdatePath(std::string("Data/x") + ok).err) << ok;
}

// A file's "chunks" key: read when whole and within its limits, ignored (never an
// error) otherwise, so a wrong index costs a whole download, never the update.
TEST(ManifestDecode, ChunkIndexKeyIsReadOrIgnored) {
    // 64 hex digits are the length of a SHA-256 digest. They are in upper case on purpose, so that
    // the check at the end of the loop can see them lowered.
    const std::string sha(64, 'A');
    struct Case {
        // Raw JSON text, placed as the value of "chunks" without quoting, so a row can hold an
        // object, a string or null.
        std::string chunks;
        bool used;
    };
    // Apart from the two good rows, each row has one thing wrong. The size limits are probed at
    // their edges: 32 is accepted and 31 is not, and 33554433 is one byte more than 32 MiB. The
    // second good row shows that key case does not matter and that an unknown key inside the
    // object is passed over.
    const Case cases[] = {
        {R"({"url": "http://h/_vdlchunks/x.chunks", "size": 4096, "sha256": ")" + sha + "\"}", true},
        {R"({"URL": "http://h/x", "Size": 32, "SHA256": ")" + sha + R"(", "later": [1]})", true},
        {R"({"url": "http://h/x", "size": 31, "sha256": ")" + sha + "\"}", false},  // shorter than a header
        {R"({"url": "http://h/x", "size": 33554433, "sha256": ")" + sha + "\"}", false},
        {R"({"url": "http://h/x", "size": 4096, "sha256": "abc"})", false},
        {R"({"url": " ", "size": 4096, "sha256": ")" + sha + "\"}", false},
        {R"({"url": 7, "size": 4096, "sha256": ")" + sha + "\"}", false},
        {R"({"url": "http://h/x", "size": "4096", "sha256": ")" + sha + "\"}", false},
        {R"("http://h/x")", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks);
        // The surrounding entry is the same and valid for every row, so a difference in the
        // outcome can come only from the "chunks" value.
        auto [m, err] = decodeManifest(R"({"version": "1", "files": [{"path": "Data/a.mpq", "url": "http://h/a", )"
                                       R"("sha256": "AB", "size": 12, "chunks": )" + c.chunks + "}]}");
        // Rows with an unusable index must decode without an error too. The check is an ASSERT
        // because the lines below read the decoded manifest.
        ASSERT_FALSE(err) << err.text();
        ASSERT_EQ(m.Files.size(), 1u);
        // The size has to be the entry's own 12 and not the 4096 of the nested object, whose keys
        // have the same names.
        EXPECT_EQ(m.Files[0].Size, 12);
        // An empty chunk URL is how the decoded entry says that it has no usable index.
        EXPECT_EQ(!m.Files[0].Chunks.URL.empty(), c.used);
        if (c.used) {
            // The chunk digest is stored in lower case, unlike the file's own digest, which the
            // next test expects back as "AB", just as written.
            EXPECT_EQ(m.Files[0].Chunks.SHA256, std::string(64, 'a'));
        }
    }
}

// Covers what the decoder forgives (key case, unknown keys, null values) and what it refuses
// (wrong types, sizes that are not whole 64-bit numbers, text after the object).
TEST(ManifestDecode, TypesAndKeys) {
    // "VERSION" stands before "version" here, so the exact key has to win even though the other
    // spelling is met first.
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
    // The trailing space stays: decoding does not trim the version.
    EXPECT_EQ(m.Version, "3.3.5-v7 ");
    EXPECT_TRUE(m.ClearCache);
    // A null entry keeps its place in the list as an entry with default values, so the indexes
    // below match the order in the document.
    ASSERT_EQ(m.Files.size(), 3u);
    EXPECT_EQ(m.Files[0].Path, "Data/a.mpq");
    EXPECT_EQ(m.Files[0].URL, "http://h/a");
    // The digest is neither lowered nor checked for length at this stage; two characters are
    // enough to decode.
    EXPECT_EQ(m.Files[0].SHA256, "AB");
    EXPECT_EQ(m.Files[0].Size, 12);
    EXPECT_EQ(m.Files[1].Path, "");
    EXPECT_EQ(m.Files[2].Size, 0);
    // A size of null is no size given, which a download of any length fills; a given 0 is an empty file.
    EXPECT_TRUE(m.Files[0].SizeGiven);
    EXPECT_FALSE(m.Files[2].SizeGiven);
    ASSERT_EQ(m.Delete.size(), 2u);
    // A null in the list becomes an empty string and is not skipped. The path policy above refuses
    // such a string as "empty update path".
    EXPECT_EQ(m.Delete[1], "");

    // Nothing may follow the object, not even after a NUL byte.
    EXPECT_TRUE(decodeManifest(std::string("{\"version\": \"1\"}\0{\"version\": \"2\"}", 33)).err);

    // A null stands for a key that is not there: the lists stay empty and the flag stays false.
    auto [empty, eerr] = decodeManifest(R"({"version": "1", "files": null, "delete": null, "clearCache": null})");
    ASSERT_FALSE(eerr);
    EXPECT_TRUE(empty.Files.empty());
    EXPECT_FALSE(empty.ClearCache);

    // The size rows aim at silent conversions. 9223372036854775808 is one above the largest
    // int64_t and -9223372036854775809 one below the smallest, while 18446744073709551616 is 2 to
    // the power of 64 and would wrap to 0. 1e3 is refused for its notation, although its value is
    // whole.
    for (const char* bad : {
             R"({"version": 7})",
             R"({"version": "1", "clearCache": "yes"})",
             R"({"version": "1", "files": {}})",
             R"({"version": "1", "files": ["Data/a.mpq"]})",
             R"({"version": "1", "files": [{"size": "12"}]})",
             R"({"version": "1", "files": [{"size": 1.5}]})",
             R"({"version": "1", "files": [{"size": 1e3}]})",
             R"({"version": "1", "files": [{"size": 9223372036854775808}]})",
             R"({"version": "1", "files": [{"size": -9223372036854775809}]})",
             R"({"version": "1", "files": [{"size": 18446744073709551616}]})",
             R"({"version": "1", "files": [{"size": 1e400}]})",
             R"({"version": "1", "files": [{"sha256": ["ab"]}]})",
             R"({"version": "1", "delete": "old.txt"})",
             R"({"version": "1", "delete": [1]})",
             R"({"version": "1"} {})",
             R"({"version": "1",})",
         }) {
        SCOPED_TRACE(bad);
        // Only the failure matters here; the message is not compared.
        EXPECT_TRUE(decodeManifest(bad).err);
    }
}

// Manifest answers meant to exhaust memory or the parser, or to pass off
// broken bytes: each ends in a clear error within the time limit.
TEST(HostileServer, ManifestFetch) {
    using test::HttpExchange;
    test::HttpServer srv;
    // One array element of 34 bytes with its trailing comma, so it can be repeated without end
    // inside "files".
    const std::string entry = "{\"path\": \"Data/a.mpq\", \"size\": 1},";
    srv.on("/endless", [&](HttpExchange& ex) {  // no length, never ends on its own
        ex.sendHead(200, {{"Connection", "close"}});
        std::string entries;
        // 4096 copies of 34 bytes make a block of 136 KiB, and the 512 sends below come to 68 MiB
        // at most. The array is never closed, so the document stays invalid wherever reading
        // stops.
        for (int i = 0; i < 4096; ++i) entries += entry;
        bool open = ex.send("{\"version\": \"1\", \"files\": [");
        // Stops as soon as a send fails, which is how the handler learns that the client has gone;
        // the count bounds it otherwise.
        for (int i = 0; i < 512 && open; ++i) open = ex.send(entries);
        ex.close();
    });
    // 100000 open brackets would cost a recursive parser one stack frame each. The decoder has to
    // give up at its limit of 256 levels.
    srv.on("/deep", test::serveBody("{\"version\": \"1\", \"x\": " + std::string(100000, '[')));
    // The byte E9 is "é" in Latin-1, but followed by a quote it is not valid UTF-8.
    srv.on("/latin1", test::serveBody("{\"version\": \"caf\xE9\"}"));
    // A small manifest in UTF-16 with its byte order mark. The length of 20 is given because the
    // text is full of NUL bytes, and the digit 1 is written as \x31 because "\01" would be read as
    // a single octal escape.
    srv.on("/utf16", test::serveBody(std::string("\xFF\xFE{\0\"\0v\0\"\0:\0\"\0\x31\0\"\0}\0", 20)));
    // The object takes 16 bytes and two NULs follow. A reader that stops at the first NUL would
    // take this for a whole manifest.
    srv.on("/nul", test::serveBody(std::string("{\"version\": \"1\"}\0\0", 18)));
    srv.on("/shortlength", [](HttpExchange& ex) {  // Content-Length cuts the document
        // The first 10 bytes are {"version" and nothing more, so the client is left with a key
        // that has no value.
        ex.sendHead(200, {{"Content-Length", "10"}});
        ex.send("{\"version\": \"1\"}");
        ex.close();
    });
    srv.on("/longlength", [](HttpExchange& ex) {  // the connection ends before Content-Length
        // Only 16 of the 5000 promised bytes arrive. That is a failed transfer and not bad JSON,
        // so the table looks for the address in the message and not for the parse text.
        ex.sendHead(200, {{"Content-Length", "5000"}});
        ex.send("{\"version\": \"1\"}");
        ex.close();
    });
    srv.on("/trickle", [](HttpExchange& ex) {  // never idle long enough to look stalled
        ex.sendHead(200, {{"Content-Length", "100000"}});
        // Since bytes keep coming, only a limit on the whole request can end this one; the fetch
        // below allows 1500 milliseconds.
        ex.trickle(std::string(100000, ' '), 1, 50);
    });
    // Redirects to itself, so the client's own count of redirects has to end the chain.
    srv.on("/loop", test::redirectTo("/loop", 307));
    // The server starts before the table is built, because several expected texts contain its
    // address.
    ASSERT_TRUE(srv.start());

    constexpr char kParse[] = "manifest JSON could not be parsed: ";
    struct Case {
        const char* path;
        std::string want;  // the whole text; its start when it ends with "..."; a part when it begins with "*"
        // The marker error that must be found among the causes, or null where the row checks the
        // text alone.
        const Error* cause;
    } cases[] = {
        {"/endless", std::string(kParse) + "...", nullptr},
        {"/deep", std::string(kParse) + "JSON nesting is deeper than 256 levels", nullptr},
        {"/latin1", std::string(kParse) + "...", nullptr},
        {"/utf16", "manifest is not JSON (response begins: \"\\xff\\xfe{\\x00...", nullptr},
        {"/nul", std::string(kParse) + "...", nullptr},
        {"/shortlength", std::string(kParse) + "...", nullptr},
        {"/longlength", "*" + srv.url("/longlength"), nullptr},
        {"/trickle", "request to " + srv.url("/trickle") + " timed out after 1.5s", &errHttpTimeout},
        {"/loop", "request to " + srv.url("/loop") + " stopped after 10 redirects", &errHttpTooManyRedirects},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        auto [m, err] = fetchManifest(srv.url(c.path), std::chrono::milliseconds(1500));
        // A loose bound that catches a hang. It leaves ample room above the 1.5 seconds of the
        // request limit, so a slow machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(err);
        // Chooses the comparison from the marks in `want`: a trailing "..." means a prefix, a
        // leading "*" means a part anywhere in the text, and without either the whole text must
        // match.
        if (endsWith(c.want, "..."))
            EXPECT_TRUE(startsWith(err.text(), c.want.substr(0, c.want.size() - 3))) << err.text();
        else if (startsWith(c.want, "*"))
            EXPECT_NE(err.text().find(c.want.substr(1)), std::string::npos) << err.text();
        else
            EXPECT_EQ(err.text(), c.want);
        if (c.cause) {
            // Code that sorts failures goes by the cause and not by the wording, so the marker
            // must still be found under the message that names the address.
            EXPECT_TRUE(errorIs(err, *c.cause)) << err.text();
        }
    }
    // Stops the server while `entry` is still alive. The /endless handler reads it by reference,
    // and locals are destroyed in reverse order, so `entry` would go before `srv`.
    srv.stop();
}

// A download never writes much more than the declared size, whatever the server sends.
TEST(HostileServer, DownloadFile) {
    using test::HttpExchange;
    test::TempDir tmp{"uphostile"};
    test::HttpServer srv;
    // Its length, 300000, is also the size declared for the /endless download, whose content is
    // different.
    const std::string body = test::patternBytes(300000);
    srv.on("/endless", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Connection", "close"}});
        const std::string chunk = test::patternBytes(256 * 1024);
        // The work is in the condition: the loop sends until the client hangs up, or until 4096
        // blocks of 256 KiB, 1 GiB in all, have gone out.
        for (int i = 0; i < 4096 && ex.send(chunk); ++i) {
        }
        ex.close();
    });
    srv.on("/shortlength", [&](HttpExchange& ex) {  // Content-Length below the real body
        // Announces 1000 bytes and then sends all 300000. A client that obeys the header takes the
        // first 1000 as the whole body.
        ex.sendHead(200, {{"Content-Length", "1000"}});
        ex.send(body);
        ex.close();
    });
    ASSERT_TRUE(srv.start());

    std::string dest = tmp / "endless.bin";
    Error err = downloadFile(srv.url("/endless"), dest, static_cast<int64_t>(body.size()));
    auto [info, serr] = statPath(dest);
    ASSERT_FALSE(serr);
    // The partial file is still there after the failure, and it is longer than declared: the
    // download notices the excess only after writing some of it.
    EXPECT_GT(info.size, static_cast<int64_t>(body.size()));
    // Allows 1 MiB of excess, so the file may have at most 1348576 bytes, however the data was
    // split on its way.
    EXPECT_LE(info.size, static_cast<int64_t>(body.size()) + (1 << 20)) << "the download ran on past its size";
    // The point where the download stops can differ from run to run, so the expected text is built
    // from the size the file really has.
    EXPECT_EQ(err.text(), format("download size mismatch: got %lld expected %zu", static_cast<long long>(info.size),
                                 body.size()));

    // An entry without a size ends at the cap (4 GiB in the launcher, 3 MiB here),
    // one byte past it at most.
    struct Cap {
        // A reference to the global cap, so the destructor puts the normal value back even when an
        // ASSERT leaves the test early. Otherwise later tests in the same process would run with
        // the small cap.
        int64_t& value;
        ~Cap() { value = kUnsizedDownloadCap; }
    } cap{unsizedDownloadCap};
    // 3 << 20 is 3145728, the number the message below must show.
    unsizedDownloadCap = 3 << 20;
    // Both 0 and a negative size tell the download that no size is known, and both must end at the
    // cap.
    for (int64_t unsized : {int64_t(0), int64_t(-1)}) {
        SCOPED_TRACE(unsized);
        std::string unsizedDest = tmp / "unsized.bin";
        // A new control for each round, so a flag set in the first cannot satisfy the check in the
        // second.
        DownloadFileControl control;
        Error unsizedErr = downloadFile(srv.url("/endless"), unsizedDest, unsized, control);
        EXPECT_EQ(unsizedErr.text(),
                  "download without a size in the manifest passed 3145728 bytes, the largest file the client reads");
        EXPECT_TRUE(control.serverFault);
        auto [capped, cerr] = statPath(unsizedDest);
        ASSERT_FALSE(cerr);
        // Exactly 3145729 bytes: the cap and the one byte that shows the body is longer. Both
        // rounds write to the same path, so the second result also shows that the earlier file was
        // replaced and not extended.
        EXPECT_EQ(capped.size, (3 << 20) + 1);
    }

    // Last: the rest of this body stays on the connection, which answers nothing more.
    dest = tmp / "short.bin";
    // Ending early is an error as well: the 1000 bytes the server announced are compared with the
    // 300000 the caller asked for.
    EXPECT_EQ(downloadFile(srv.url("/shortlength"), dest, static_cast<int64_t>(body.size())).text(),
              "download size mismatch: got 1000 expected 300000");
    // Compared inside EXPECT_TRUE so that a failure does not print the binary content.
    EXPECT_TRUE(test::readAll(dest) == body.substr(0, 1000));

    srv.stop();
}

// Fixes the record byte for byte: two spaces of indent, keys in alphabetical order whatever order
// they are given in, and no line break after the closing brace.
TEST(VersionRecord, ExactBytes) {
    EXPECT_EQ(encodeClientVersionRecord({{"version", "3.3.5a <r7> & more"},
                                         {"updatedAt", "2026-12-16T09:30:00+01:00"},
                                         {"manifestUrl", "http://h/m.json?a=1&b=\"2\"\\"}}),
              "{\n"
              "  \"manifestUrl\": \"http://h/m.json?a=1\\u0026b=\\\"2\\\"\\\\\",\n"
              "  \"updatedAt\": \"2026-12-16T09:30:00+01:00\",\n"
              "  \"version\": \"3.3.5a \\u003cr7\\u003e \\u0026 more\"\n"
              "}");
    // A line break in a value becomes the two characters \n, but "é" stays as its two UTF-8 bytes:
    // text outside ASCII is not escaped.
    EXPECT_EQ(encodeClientVersionRecord({{"version", "1\n\xC3\xA9"}, {"installedAt", "2026-12-16T08:30:00Z"}}),
              "{\n  \"installedAt\": \"2026-12-16T08:30:00Z\",\n  \"version\": \"1\\n\xC3\xA9\"\n}");
}

}  // namespace
}  // namespace vdl
