/*
 * Checks the rules by which the client installer turns manifest paths into Windows paths and
 * download addresses, and how it fetches files and manifests over HTTP. Most tests walk a table of
 * inputs and expected results, with an empty error text standing for success. The address tests
 * build on each other: a cleaned backslash path goes into the download address, and a mirror
 * address can be rewritten the same way. The network tests register handlers on a local server,
 * start it, then compare error texts, the bytes left on disk and the reported progress. Error
 * messages are mostly compared whole, so rewording one in the installer breaks a row here.
 */
#include <gtest/gtest.h>

#include <string>

#include "installer/download.h"
#include "installer/manifest.h"
#include "platform/fs.h"
#include "net/http.h"
#include "base/text.h"
#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

// The validator returns a cleaned path and an error. A rejected row expects an empty path as well
// as the message, so a caller that ignores the error gets nothing usable.
TEST(ClientPathPolicy, ValidateClientRelativePath) {
    struct Case {
        std::string in, want, err;
    };
    // Outer white space is trimmed, slashes become backslashes, and dot segments are resolved
    // before the traversal and reserved-folder rules apply. So "a/../b" passes as "b", while
    // "a/.." leaves nothing and is refused. "x/../.vdl-download/a" is caught after cleaning, yet
    // its message quotes the path as it stood before, with separators converted. The reserved
    // folder matches as a whole segment in any letter case, which lets ".vdl-downloads" through.
    // At the root a ".." has nowhere to go and drops out, so "\..\x" becomes "\x".
    const Case cases[] = {
        {" \tData/enUS/realmlist.wtf  ", "Data\\enUS\\realmlist.wtf", ""},
        {"a/../b", "b", ""},
        {"Data//x/./y.mpq/", "Data\\x\\y.mpq", ""},
        {"\\Data\\patch.mpq", "\\Data\\patch.mpq", ""},  // lands below the root
        {".vdl-downloads/x", ".vdl-downloads\\x", ""},
        {"Interface/AddOns/\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2/x.lua", "Interface\\AddOns\\\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\\x.lua", ""},
        {"", "", "empty client path"},
        {" \t ", "", "empty client path"},
        {"C:/Games/x", "", "absolute client paths are not allowed"},
        {"C:x", "", "absolute client paths are not allowed"},
        {"C:", "", "absolute client paths are not allowed"},
        {"//server/share/x", "", "absolute client paths are not allowed"},
        {"\\\\?\\C:\\x", "", "absolute client paths are not allowed"},
        {"\\??\\C:\\x", "", "absolute client paths are not allowed"},
        {"a/..", "", "client path traversal rejected"},
        {"../x", "", "client path traversal rejected"},
        {"a/../../x", "", "client path traversal rejected"},
        {".", "", "client path traversal rejected"},
        {"\\", "", "client path traversal rejected"},
        {".VDL-DOWNLOAD/foo.part", "", "reserved client path rejected: .VDL-DOWNLOAD\\foo.part"},
        {"x/../.vdl-download/a", "", "reserved client path rejected: x\\..\\.vdl-download\\a"},
        {"/.vdl-download/a", "", "reserved client path rejected: \\.vdl-download\\a"},
        {"Data/patch.mpq.", "", "unsafe Windows file name rejected: Data\\patch.mpq. (name ending in a dot or space: \"patch.mpq.\")"},
        {"Data/x.mpq:stream", "", "unsafe Windows file name rejected: Data\\x.mpq:stream (name holding a colon: \"x.mpq:stream\")"},
        {"Data/NUL.txt", "", "unsafe Windows file name rejected: Data\\NUL.txt (reserved device name: \"NUL.txt\")"},
        {"a?b", "", "unsafe Windows file name rejected: a?b (name holding a character Windows does not allow: \"a?b\")"},
        // Hostile spellings: traversal with either separator, device and NT prefixes.
        {"..\\x", "", "client path traversal rejected"},
        {"Data\\..\\..\\Wow.exe", "", "client path traversal rejected"},
        {"./a/b/../../..", "", "client path traversal rejected"},
        {"/.", "", "client path traversal rejected"},
        {"\\..\\x", "\\x", ""},
        {"\\\\.\\C:\\x", "", "absolute client paths are not allowed"},
        {"//./UNC/srv/share/x", "", "absolute client paths are not allowed"},
        {"/?" "?/C:/x", "", "absolute client paths are not allowed"},
        {"\\\\.\\PhysicalDrive0", "", "absolute client paths are not allowed"},
        // The download folder by another spelling Windows would resolve to it.
        {".VDL-Download./x.part", "",
         "unsafe Windows file name rejected: .VDL-Download.\\x.part (name ending in a dot or space: \".VDL-Download.\")"},
        {".vdl-download::$INDEX_ALLOCATION/x", "",
         "unsafe Windows file name rejected: .vdl-download::$INDEX_ALLOCATION\\x (name holding a colon: "
         "\".vdl-download::$INDEX_ALLOCATION\")"},
        {"VDL-DO~1/x.part", "",
         "unsafe Windows file name rejected: VDL-DO~1\\x.part (name shaped like a short 8.3 alias: \"VDL-DO~1\")"},
        // White space that cleaning brings to an end would be trimmed off the download URL's path.
        {"a/../\xE3\x80\x80" "b/x", "", "unsafe Windows file name rejected: a\\..\\\xE3\x80\x80" "b\\x (white space at an end once cleaned)"},
        {"a/..\xE2\x80\xA8/", "", "unsafe Windows file name rejected: a\\..\xE2\x80\xA8\\ (white space at an end once cleaned)"},
        {"Data/\xE3\x80\x80x.mpq", "Data\\\xE3\x80\x80x.mpq", ""},
        // Devices in any case, with extensions, dots and spaces; streams; control characters.
        {"Data/cOm1.MPQ", "", "unsafe Windows file name rejected: Data\\cOm1.MPQ (reserved device name: \"cOm1.MPQ\")"},
        {"Interface/Aux .lua", "",
         "unsafe Windows file name rejected: Interface\\Aux .lua (reserved device name: \"Aux .lua\")"},
        {"WTF/prn.", "", "unsafe Windows file name rejected: WTF\\prn. (name ending in a dot or space: \"prn.\")"},
        {"Data/x.mpq::$DATA", "",
         "unsafe Windows file name rejected: Data\\x.mpq::$DATA (name holding a colon: \"x.mpq::$DATA\")"},
        {"Data/a\x1b.mpq", "",
         "unsafe Windows file name rejected: Data\\a\x1b.mpq (name holding a character Windows does not allow: "
         "\"a\\x1b.mpq\")"},
    };
    for (const auto& c : cases) {
        // The trace adds the input to a failure message, as the checks below show just the
        // compared texts and let the loop run on.
        SCOPED_TRACE(c.in);
        auto [clean, err] = validateClientRelativePath(c.in);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(clean, c.want);
    }
}

// The decision rests on the last name of the cleaned path, compared without regard to letter case.
// Folders above it do not count, and an absolute path is judged like a relative one.
TEST(ClientPathPolicy, SkipClientMetadataPath) {
    // Log files match by their ending, so ".log" alone counts too; the quick-check name matches by
    // its beginning, which takes in "X/.VDL-QUICK-CHECK.tmp". "VendralLauncher.exe/x/.." cleans to
    // "VendralLauncher.exe" and must be skipped, or a manifest could place that file under a
    // longer spelling.
    const char* skipped[] = {
        "Interface/AddOns/Foo/Debug.LOG", "WTF/Desktop.ini", "Logs/Thumbs.db", "C:/x/debug.log", " a\\b\\.DS_Store ",
        ".pkgmeta", "x/.gitignore", "x/.gitattributes", "x/.curseclient", "updater-crash.log",
        "launcher-crash.log", "LAUNCHER.CONFIG.JSON", "vdl-update-state.json", "VendralLauncher.exe",
        ".vdl-client-version.json", "tools/VendralManifestBuilder.exe", "VendralWebAliasBuilder.exe",
        "VendralClientManifestBuilder.exe", "x.log/", ".log", ".vdl-quick-check", "X/.VDL-QUICK-CHECK.tmp",
        // Names reached once the path is cleaned, as the installer places it.
        "launcher.config.json/.", "VendralLauncher.exe/x/..", "Data/../LAUNCHER.config.json", "a/debug.log/./",
    };
    // Near misses that must still be installed: a listed name with something after it
    // ("thumbs.db.bak"), a longer extension ("x.logs"), "log" without its dot, and a listed name
    // used as a folder. An empty path is not skipped either.
    const char* kept[] = {"Data/patch.mpq", "Logs", "Wow.exe", "logs.txt", "x.logs", "Data/log", "thumbs.db.bak",
                          "desktop.ini/readme.txt", "launcher.config.json.txt", ""};
    for (const char* p : skipped) EXPECT_TRUE(skipClientMetadataPath(p)) << p;
    for (const char* p : kept) EXPECT_FALSE(skipClientMetadataPath(p)) << p;
}

// A segment's leading dot becomes an underscore, and just that first dot: "..x" turns into "_.x".
// The segments "." and ".." stay as they are, and empty segments are kept, so "a//.b/" gives
// "a//_b/". Backslashes come back as forward slashes.
TEST(ClientPathPolicy, WebSafeClientRel) {
    struct Case {
        std::string in, want;
        // Expected true in the rows where a dot was replaced; clean paths, "." and the empty path
        // expect false.
        bool changed;
    };
    const Case cases[] = {
        {"Interface/AddOns/Foo/.hidden/bar.lua", "Interface/AddOns/Foo/_hidden/bar.lua", true},
        {"Interface\\AddOns\\Foo\\.hidden\\bar.lua", "Interface/AddOns/Foo/_hidden/bar.lua", true},
        {"Data/x.mpq", "Data/x.mpq", false},
        {" ..x/./../.y ", "_.x/./../_y", true},
        {"a//.b/", "a//_b/", true},
        {".", ".", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto [safe, changed] = webSafeClientRel(c.in);
        EXPECT_EQ(safe, c.want);
        EXPECT_EQ(changed, c.changed);
    }
}

// When the relative path has a dot-leading segment, the address is redirected to a copy under
// "_vdlweb" whose names start with underscores. Otherwise, or when the address cannot be
// rewritten, it comes back exactly as given.
TEST(ClientPathPolicy, ClientDownloadURL) {
    // Five segments, the fourth one dot-leading, in the backslash form that
    // validateClientRelativePath returns.
    const std::string hidden = "Interface\\AddOns\\Foo\\.hidden\\bar.lua";
    struct Case {
        std::string raw, rel, want;
    };
    // In the first row the URL path has six segments and the relative path five, so one segment,
    // "client", is the base; "_vdlweb" and the web-safe relative path follow it. The tail is built
    // from the relative path, not the URL, which is why "interface/addons" comes out as
    // "Interface/AddOns". Port, query and fragment survive. "/get" has a single segment, fewer
    // than five, and is left alone.
    const Case cases[] = {
        {"http://h.example/client/Interface/AddOns/Foo/.hidden/bar.lua", hidden,
         "http://h.example/client/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua"},
        // Another letter case in the URL: the base is found by counting segments.
        {"http://h.example/client/interface/addons/foo/.hidden/bar.lua", hidden,
         "http://h.example/client/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua"},
        {"https://H.example:8443/a/b/Interface/AddOns/Foo/.hidden/bar.lua?sig=1#f", hidden,
         "https://H.example:8443/a/b/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua?sig=1#f"},
        {"http://h.example/Interface/AddOns/Foo/.hidden/bar.lua", hidden,
         "http://h.example/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua"},
        // A URL path shorter than the relative path cannot be rewritten.
        {"http://h.example/get", hidden, "http://h.example/get"},
        {"http://h.example/get?f=5", hidden, "http://h.example/get?f=5"},
        // Already pointing into the web-alias copy.
        {"http://h.example/c/_VDLWEB/Interface/AddOns/Foo/_hidden/bar.lua", hidden,
         "http://h.example/c/_VDLWEB/Interface/AddOns/Foo/_hidden/bar.lua"},
        // No dot-leading segment: unchanged, even when not canonical.
        {"http://h.example/c/Data/x%2Ampq", "Data\\x*mpq", "http://h.example/c/Data/x%2Ampq"},
        // Unparsable URL: unchanged.
        {"http://h.example/%zz/.cfg/a", ".cfg\\a", "http://h.example/%zz/.cfg/a"},
        // The rewritten path is escaped again: space %20, question mark %3F, non-ASCII bytes.
        {"http://h.example/c/.cfg/My%20File%3F.txt", ".cfg\\My File?.txt", "http://h.example/c/_vdlweb/_cfg/My%20File%3F.txt"},
        {"http://h.example/c/.cfg/%C3%A9%20x", ".cfg\\\xC3\xA9 x", "http://h.example/c/_vdlweb/_cfg/%C3%A9%20x"},
        {"http://h.example/c/CFG/..A", "cfg\\..A", "http://h.example/c/_vdlweb/cfg/_.A"},
        // An opaque URL has no path to rewrite: unchanged, scheme letters included.
        {"HTTP:h.example/c/.cfg/a", ".cfg\\a", "HTTP:h.example/c/.cfg/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(clientDownloadURL(c.raw, c.rel), c.want);
    }
}

// The base is cut off the front of the file address and the rest is appended to the mirror. An
// empty result means the mirror has no address for this file.
TEST(ClientPathPolicy, MirrorFileURL) {
    struct Case {
        std::string file, base, mirror, want;
    };
    const Case cases[] = {
        {"http://h.example/client/Data/a.MPQ", "http://h.example/client/", "https://m.example/vendral/",
         "https://m.example/vendral/Data/a.MPQ"},
        // The slash between base and path is kept as the base has it.
        {"http://h.example/client/Data/a.MPQ", "http://h.example/client/", "http://m.example/v", "http://m.example/v/Data/a.MPQ"},
        {"http://h.example/client/Data/a.MPQ", "http://h.example/client", "http://m.example/v//", "http://m.example/v/Data/a.MPQ"},
        {"http://h.example/client/Data/a.MPQ", "http://h.example/client/", "http://m.example", "http://m.example/Data/a.MPQ"},
        {" http://h.example/c/x?sig=1 ", " http://h.example/c/ ", " http://m.example/c/ ", "http://m.example/c/x?sig=1"},
        // Not below the base (the prefix is compared exactly): no mirror URL.
        {"http://h.example/other/Data/a.MPQ", "http://h.example/client/", "http://m.example/", ""},
        {"http://H.example/client/Data/a.MPQ", "http://h.example/client/", "http://m.example/", ""},
        {"http://h.example/client/Data/a.MPQ", "", "http://m.example/", ""},
        // A base without its slash is no prefix of a longer name.
        {"http://h.example/clientX/Data/a.MPQ", "http://h.example/client", "http://m.example/", ""},
        {"http://h.example/client?x", "http://h.example/client", "http://m.example/c", ""},
        {"http://h.example/client/Data/a.MPQ", "http://h.example/client/", "  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " | " + c.base + " | " + c.mirror);
        EXPECT_EQ(mirrorFileURL(c.file, c.base, c.mirror), c.want);
    }
    // The mirror's copy of a dot-leading file is its web-alias copy.
    EXPECT_EQ(clientDownloadURL(mirrorFileURL("http://h.example/c/.cfg/a", "http://h.example/c/", "http://m.example/m/"),
                                ".cfg\\a"),
              "http://m.example/m/_vdlweb/_cfg/a");
}

// A spread manifest's first source per file: stable for a path in any letter
// case, always one with a URL, and even over many installations.
TEST(ClientPathPolicy, SpreadSource) {
    const std::vector<std::string> three = {"http://h/a", "http://m1/a", "http://m2/a"};
    // Separators must not matter either: the slash and backslash spellings of one file have to
    // land on the same source for the same installation.
    EXPECT_EQ(spreadSource("Data/common.MPQ", 42, three), spreadSource("data\\COMMON.mpq", 42, three));
    std::vector<int> count(3, 0);
    for (uint64_t install = 0; install < 3000; ++install) {
        // The product wraps modulo 2^64, which is well defined for unsigned values, and the odd
        // multiplier keeps the ids distinct. The ids are fixed, so the counts below are the same
        // on each run.
        size_t s = spreadSource("Data/common.MPQ", install * 0x9e3779b97f4a7c15ull, three);
        // Must stop the test on failure, because the value indexes count on the next step.
        ASSERT_LT(s, 3u);
        ++count[s];
        // A source without a URL for the file (an unsigned update's other host) is never chosen.
        EXPECT_NE(spreadSource("Data/common.MPQ", install, {"http://h/a", "", "http://m2/a"}), 1u);
    }
    // 3000 installations over three sources should give about 1000 each; 850 to 1150 is accepted.
    for (int c : count) EXPECT_NEAR(c, 1000, 150) << "installations pile up on one source";

    // The file's own start comes first until that source fails; then the order as before.
    SourceOrder order(3);
    // One flag per source, marking those already used for the current file.
    std::vector<bool> tried(3, false);
    // Starts outside the valid range 0 to 2, so the check after the first pick proves that pick
    // wrote the index.
    size_t source = 9;
    ASSERT_TRUE(order.pick(three, tried, source, 2));
    EXPECT_EQ(source, 2u);
    // Once source 2 is demoted, asking for it as the start no longer helps: the next pick falls
    // back to the general order and gives 0.
    order.demote(2);
    ASSERT_TRUE(order.pick(three, tried, source, 2));
    EXPECT_EQ(source, 0u);
    // With 0 tried and 2 demoted, 1 is the one source left in good standing, and it is also the
    // start asked for.
    tried[0] = true;
    ASSERT_TRUE(order.pick(three, tried, source, 1));
    EXPECT_EQ(source, 1u);
}

// Units step by 1024 and carry two decimals. Counts below 1024, negative ones included, are
// printed as plain bytes, so -4096 stays "-4096 B".
TEST(ClientProgress, FormatBytes) {
    struct Case {
        int64_t n;
        std::string want;
    };
    // The unit is chosen before rounding: 1048575 is still below one MB, so it prints as "1024.00
    // KB" instead of moving up. PB is the largest unit, which makes 2^60 "1024.00 PB".
    const Case cases[] = {
        {0, "0 B"},
        {-5, "-5 B"},
        {-4096, "-4096 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {5LL << 30, "5.00 GB"},
        {(10LL << 30) - 1, "10.00 GB"},
        {3LL << 40, "3.00 TB"},
        {1LL << 50, "1.00 PB"},
        {1LL << 60, "1024.00 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// A resumed download from servers that answer a range request wrongly: bytes
// from another offset are never appended, and a body longer than its
// Content-Length is not taken.
TEST(HostileServer, ClientDownload) {
    using test::HttpExchange;
    test::TempDir tmp{"insthostile"};
    test::HttpServer srv;
    const std::string body = test::patternBytes(200000);
    // k is the resume offset: 70000 bytes are already on disk, so the right answer to the range
    // request is the 130000 bytes from 70000 to 199999.
    const int64_t size = static_cast<int64_t>(body.size()), k = 70000;
    srv.on("/from0", [&](HttpExchange& ex) {  // 206, but the whole file from byte 0
        ex.respond(206, body, {{"Content-Range", format("bytes 0-%lld/%lld", size - 1, size)}});
    });
    srv.on("/shifted", [&](HttpExchange& ex) {  // 206 with the right length from the wrong offset
        // Sends 130000 bytes, offsets 5 to 130004. The length is just what the resume needs, so a
        // check of size alone would accept it; the offset in Content-Range gives it away.
        ex.respond(206, std::string_view(body).substr(5, size - k),
                   {{"Content-Range", format("bytes 5-%lld/%lld", size - k + 4, size)}});
    });
    // The body is the correct remainder, but the header uses the request syntax "bytes=" and names
    // no end. An answer whose offset cannot be confirmed is refused even when its bytes would fit.
    srv.on("/garbled", [&](HttpExchange& ex) {
        ex.respond(206, std::string_view(body).substr(k), {{"Content-Range", "bytes=70000-"}});
    });
    srv.on("/right", test::serveBody(body));
    srv.on("/shortlength", [&](HttpExchange& ex) {  // Content-Length below the real body
        // Announces 1000 bytes while 200000 follow. The download must stop at the announced length
        // and then report the mismatch with the expected size.
        ex.sendHead(200, {{"Content-Length", "1000"}});
        ex.send(body);
        ex.close();
    });
    // Handlers are registered before the server starts, and the addresses used below need a
    // running server, so a failed start ends the test.
    ASSERT_TRUE(srv.start());

    struct Case {
        const char* path;
        // Bytes of the partial file written before the download; 0 means no file is created.
        int64_t existing;
        std::string err;
        std::string after;  // the partial file afterwards
    } cases[] = {
        {"/from0", k, "download returned 206 Partial Content for \"bytes 0-199999/200000\" instead of bytes 70000-",
         body.substr(0, k)},
        {"/shifted", k,
         "download returned 206 Partial Content for \"bytes 5-130004/200000\" instead of bytes 70000-",
         body.substr(0, k)},
        {"/garbled", k, "download returned 206 Partial Content for \"bytes=70000-\" instead of bytes 70000-",
         body.substr(0, k)},
        {"/right", k, "", body},
        {"/shortlength", 0, "download size mismatch: got 1000 expected 200000", body.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Skipping the leading slash turns "/from0" into "from0.part", which gives each case its
        // own partial file.
        std::string part = tmp / (std::string(c.path + 1) + ".part");
        if (c.existing > 0) test::writeAll(part, body.substr(0, c.existing));
        int64_t progress = 0;
        // The callback receives increments, not totals, so they are summed here.
        Error err = downloadClientFile(srv.url(c.path), part, size, [&](int64_t d) { progress += d; });
        EXPECT_EQ(err.text(), c.err);
        // Compared as a bool so that a mismatch prints the file's length instead of up to 200000
        // raw bytes.
        EXPECT_TRUE(test::readAll(part) == c.after) << test::readAll(part).size() << " bytes";
        // Progress counts newly stored bytes alone: 130000 for "/right", 1000 for "/shortlength",
        // and 0 when the answer is refused and the old part stays untouched.
        EXPECT_EQ(progress, static_cast<int64_t>(c.after.size()) - c.existing);
    }
    // The handlers hold references to body, size and k, which are declared after srv and so
    // destroyed before it. Stopping here ensures no handler runs on dead locals.
    srv.stop();
}

// The manifest fetch against a real local server.
TEST(ClientManifestFetch, ChecksStatusBodyAndContent) {
    // The blanks around the version must come back untrimmed, and the unknown key "extra" must be
    // ignored.
    const std::string good = R"({"type":"vendral-full-client","version":" 1.2 ","files":[)"
                             R"({"path":"Wow.exe","url":"http://x/Wow.exe","sha256":"ab","size":5,"extra":1}]})";
    // Well-formed JSON with 17 MiB of padding. Its case still expects a parse error, so size alone
    // has to make the fetch fail.
    const std::string big = R"({"type":"vendral-full-client","version":"1","files":[{"path":"a"}],"pad":")" +
                            std::string(17 << 20, 'a') + "\"}";
    test::HttpServer srv;
    srv.on("/good", test::serveBody(good));
    // A byte order mark and a blank before the JSON are tolerated, and keys match in any letter
    // case.
    srv.on("/keys", test::serveBody("\xEF\xBB\xBF " R"({"TYPE":"vendral-full-client","Version":"7","FILES":[{"PATH":"a","SIZE":1}]})"));
    // Unlike the keys, the type value is compared exactly, so capital letters make it a foreign
    // manifest.
    srv.on("/case", test::serveBody(R"({"type":"Vendral-Full-Client","version":"1","files":[{}]})"));
    // A version of blanks alone counts as missing, although surrounding blanks are kept in a
    // version that has text.
    srv.on("/blank", test::serveBody(R"({"type":"vendral-full-client","version":"   ","files":[{}]})"));
    srv.on("/nofiles", test::serveBody(R"({"type":"vendral-full-client","version":"1","files":[]})"));
    srv.on("/nullfiles", test::serveBody(R"({"type":"vendral-full-client","version":"1","files":null})"));
    // A body of nothing but a byte order mark and white space is reported as empty, not as a JSON
    // error.
    srv.on("/empty", test::serveBody("\xEF\xBB\xBF \r\n\t "));
    srv.on("/big", test::serveBody(big));
    srv.on("/syntax", test::serveBody("{\"type\":"));
    // A number written as a string is not converted. The version is missing too, but the parse
    // error is the one expected.
    srv.on("/sizetext", test::serveBody(R"({"type":"vendral-full-client","files":[{"size":"5"}]})"));
    srv.on("/array", test::serveBody("[1]"));
    srv.on("/missing", test::serveStatus(404));
    srv.on("/slow", [](test::HttpExchange& ex) { ex.pause(2000); });
    ASSERT_TRUE(srv.start());

    auto [m, err] = fetchClientManifest(srv.url("/good"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Version, " 1.2 ");
    ASSERT_EQ(m.Files.size(), 1u);
    EXPECT_EQ(m.Files[0].Path, "Wow.exe");
    EXPECT_EQ(m.Files[0].Size, 5);
    // A manifest without a base address or mirrors is still valid and leaves both empty.
    EXPECT_EQ(m.BaseURL, "");
    EXPECT_TRUE(m.Mirrors.empty());
    // Decoding alone accepts an empty file list, whereas fetchClientManifest refuses one in
    // "/nofiles": the completeness check belongs to the fetch.
    auto [mm, merr] = decodeClientManifest(
        R"({"type":"vendral-full-client","version":"1","files":[],"BASEURL":"http://x/c/","mirrors":["http://m/c/","https://n/"]})");
    ASSERT_FALSE(merr) << merr.text();
    EXPECT_EQ(mm.BaseURL, "http://x/c/");
    EXPECT_EQ(mm.Mirrors, (std::vector<std::string>{"http://m/c/", "https://n/"}));
    // A single string is not taken as a list of one, and the message names the key at fault.
    EXPECT_EQ(decodeClientManifest(R"({"mirrors":"http://m/"})").err.text(), "cannot use string as a list for \"mirrors\"");
    auto [m2, err2] = fetchClientManifest(srv.url("/keys"));
    ASSERT_FALSE(err2) << err2.text();
    EXPECT_EQ(m2.Version, "7");
    // Stops the test before Files[0] is read from an empty list.
    ASSERT_EQ(m2.Files.size(), 1u);
    EXPECT_EQ(m2.Files[0].Size, 1);

    struct Case {
        std::string path, err;  // err: the whole text, or its beginning when it ends with "..."
    };
    const Case cases[] = {
        {"/case", "manifest is not a Vendral full-client manifest"},
        {"/blank", "client manifest is missing version or files"},
        {"/nofiles", "client manifest is missing version or files"},
        {"/nullfiles", "client manifest is missing version or files"},
        {"/empty", "client manifest server returned an empty response"},
        {"/big", "client manifest JSON could not be parsed: ..."},
        {"/syntax", "client manifest JSON could not be parsed: ..."},
        {"/sizetext", "client manifest JSON could not be parsed: ..."},
        {"/array", "client manifest JSON could not be parsed: ..."},
        {"/missing", "client manifest server returned 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto [bad, berr] = fetchClientManifest(srv.url(c.path));
        ASSERT_TRUE(berr);
        // The three dots are cut off and the rest is compared as a prefix, so the parser's own
        // wording may change without breaking these rows.
        if (endsWith(c.err, "...")) {
            EXPECT_TRUE(startsWith(berr.text(), c.err.substr(0, c.err.size() - 3))) << berr.text();
            EXPECT_TRUE(berr.cause()) << "the parser's error stays attached";
        } else {
            EXPECT_EQ(berr.text(), c.err);
        }
    }
    // Covers the requests made so far, successful and failed: a manifest is fetched whole, never
    // by range.
    for (const auto& r : srv.requests()) {
        EXPECT_EQ(r.header("User-Agent"), "VendralLauncher/2.2.8");
        EXPECT_EQ(r.headerCount("Range"), 0);
    }

    // An address of an unsupported scheme fails with the very text validateUpdateURL gives, so the
    // two must stay in step.
    EXPECT_EQ(fetchClientManifest("ftp://x/m.json").err.text(), validateUpdateURL("ftp://x/m.json").text());
    // The handler pauses 2000 ms against a limit of 500 ms. errorIs is used because the timeout
    // has to be recognisable by identity, whatever text surrounds it.
    auto [slow, serr] = fetchClientManifest(srv.url("/slow"), std::chrono::milliseconds(500));
    EXPECT_TRUE(errorIs(serr, errHttpTimeout)) << serr.text();
}

}  // namespace
}  // namespace vdl
