// Signed manifests end to end: the real launcher against the real nginx, with
// its public key in the settings file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>

#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "tests/gui/driver.h"
#include "tests/support/signing.h"

namespace vdl::gui {
namespace {

// Client-area points handed to `Launcher::click`. The same button installs, updates or starts the
// game, depending on what is on disk and on the server.
constexpr int kPlayX = 1084, kPlayY = 563;

// Removes the served folder when the test leaves scope, also when a failed ASSERT returns early.
// It is declared before the `Launcher`, so it is destroyed after it.
struct SiteFolder {
    std::string path;
    ~SiteFolder() { (void)removeAll(path); }
};

// Every file below `root` with its bytes.
void listTree(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    for (const auto& e : readDir(path::join({root, rel})).value) {
        // At the top level `rel` is empty and the key is the bare name; one level down it becomes
        // "Data\common.MPQ". Folders get no entry of their own, so an empty one does not show up
        // in the map.
        std::string r = rel.empty() ? e.name : rel + "\\" + e.name;
        if (e.isDir)
            listTree(root, r, out);
        else
            out[r] = test::readAll(path::join({root, r}));
    }
}
// A snapshot of names and contents, sorted by path, so two of them compare with ==. Timestamps are
// not part of it.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    listTree(root, "", out);
    return out;
}

// Digest and size are computed from `body`, so an entry matches the bytes it is given. `path` and
// `url` go in unquoted and must need no JSON escaping.
std::string entry(const std::string& path, const std::string& url, const std::string& body) {
    return "{\"path\": \"" + path + "\", \"url\": \"" + url + "\", \"sha256\": \"" +
           sha256Hex(body.data(), body.size()) + "\", \"size\": " + std::to_string(body.size()) + "}";
}

// Install from a signed client manifest, then Play with a signed update; then a
// manifest changed after signing is refused and the client stays byte for byte.
TEST(GuiSigned, InstallAndPlayWithSignedManifestsFromNginx) {
    std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || wwwRoot.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    if (!connects(std::atoi(port.c_str()))) VDL_SKIP_FOR_ENVIRONMENT() << "nginx does not answer on port " << port;
    std::string www = startsWith(wwwRoot, "/") ? "Z:" + path::fromSlash(wwwRoot) : wwwRoot;
    // Process id and time make the folder name unique to this run, which also lets the shared
    // access log be searched for this run's requests alone.
    std::string site = format("gui-signed-%u-%lld", processId(), static_cast<long long>(unixNanos()));
    SiteFolder served{path::join({www, site})};
    const std::string url = "http://127.0.0.1:" + port + "/" + site;
    const test::TestKey key = test::makeTestKey();
    // The signature covers `signedBody` and goes beside the manifest as name + ".sig". Both calls
    // pass the same text twice.
    auto publish = [&](const std::string& name, const std::string& body, const std::string& signedBody) {
        test::writeAll(path::join({served.path, name}), body);
        test::writeAll(path::join({served.path, name + ".sig"}), test::signB64(key, signedBody) + "\n");
    };

    Launcher l;
    const std::string wow =
        test::readAll(path::join({path::dir(executablePath().value), VDL_GUI_FAKEWOW_DIR, "Wow.exe"}));
    std::string common(300000, '\0');
    // Takes bits 13 to 20 of the product as the byte: i = 0 gives 0, i = 1 gives 187. The content
    // is repeatable and varied, so misplaced blocks would show in the comparison.
    for (size_t i = 0; i < common.size(); ++i) common[i] = char((i * 2654435761u) >> 13);
    test::writeAll(path::join({served.path, "files", "Wow.exe"}), wow);
    test::writeAll(path::join({served.path, "files", "common.MPQ"}), common);
    // The expiry is added before signing, because the signature must cover the exact bytes served.
    const std::string client = test::withExpiry(
        "{\"type\": \"vendral-full-client\", \"version\": \"signed-1\", \"issuedAt\": \"" +
        formatRFC3339UTC(unixNanos() / 1000000000) + "\", \"files\": [" + entry("Wow.exe", url + "/files/Wow.exe", wow) +
        ", " + entry("Data/common.MPQ", url + "/files/common.MPQ", common) + "]}");
    publish("client.json", client, client);
    std::string patch;
    for (int i = 0; i < 500; ++i) patch += format("signed patch line %d\n", i);
    test::writeAll(path::join({served.path, "files", "patch-signed.mpq"}), patch);
    const std::string update = test::withExpiry("{\"version\": \"signed-2\", \"files\": [" +
                                                entry("Data/patch-signed.mpq", url + "/files/patch-signed.mpq", patch) +
                                                "]}");
    publish("manifest.json", update, update);

    const std::string game = l.root / "Signed Game";
    // Written before the launcher starts. The install path goes through `jsonQuote` because its
    // backslashes need escaping.
    test::writeAll(l.configPath(),
                   "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
                       ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"ClientManifestUrl\": \"" + url +
                       "/client.json\",\n  \"UpdateManifestUrl\": \"" + url +
                       "/manifest.json\",\n  \"ClientInstallPath\": " + jsonQuote(game) +
                       ",\n  \"ClientInstallPathChosen\": true,\n  \"ManifestPublicKeys\": [\"" + key.publicB64 +
                       "\"]\n}\n");
    const std::string record = l.root / "wow-record.txt";
    ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));

    // No client yet: Play installs one from the signed client manifest.
    l.click(kPlayX, kPlayY);
    Box b = l.waitBox(60s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    l.answer(b, IDOK);
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(test::readAll(game + "\\Data\\common.MPQ") == common);

    // Now Play brings in the signed update and starts the game.
    l.click(kPlayX, kPlayY);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 30s)) << "the game starts after the signed update";
    EXPECT_EQ(test::readAll(game + "\\Data\\patch-signed.mpq"), patch);
    EXPECT_TRUE(l.boxes().empty());

    // The manifest is changed on the server after it was signed: refused with
    // the word "signature", nothing fetched or written, the game not started.
    (void)removePath(record);
    // The new entry carries the right size and digest for these bytes, so a digest check alone
    // would accept them.
    std::string evil = patch + "changed on the server\n";
    test::writeAll(path::join({served.path, "files", "patch-signed.mpq"}), evil);
    // Written directly, not through `publish`: manifest.json.sig still holds the signature of
    // "signed-2".
    test::writeAll(path::join({served.path, "manifest.json"}),
                   "{\"version\": \"signed-3\", \"files\": [" +
                       entry("Data/patch-signed.mpq", url + "/files/patch-signed.mpq", evil) + "]}");
    const auto before = tree(game);
    // The server's own log is the witness that nothing was fetched.
    const std::string build = getEnv("VDL_BUILD");
    const std::string accessLog = path::join(
        {build.empty() ? path::dir(www) : "Z:" + path::fromSlash(build), "nginx", "logs", "access.log"});
    auto patchRequests = [&] {
        // The trailing space ends the path in the logged request line, so a longer name starting
        // the same way is not counted.
        const std::string text = test::readAll(accessLog), wanted = "/" + site + "/files/patch-signed.mpq ";
        size_t n = 0;
        for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++n;
        return n;
    };
    const size_t fetchedBefore = patchRequests();
    // Guards the later comparison: with a wrong log path or an empty log, 0 == 0 would pass
    // without proving anything.
    ASSERT_GE(fetchedBefore, 1u) << "the log names the earlier download: " << accessLog;
    l.click(kPlayX, kPlayY);
    b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Updater");
    EXPECT_EQ(b.text,
              "The update could not be completed.\n\nmanifest signature does not match the configured key\n\nThe "
              "realm's update files were refused by the launcher's safety checks. Please tell the realm's staff.\n\n"
              "Play with the client you have now?");
    // No declines playing with the installed client, so the record file removed above must stay
    // absent.
    l.answer(b, IDNO);
    EXPECT_TRUE(tree(game) == before) << "the client folder is byte-identical";
    EXPECT_EQ(patchRequests(), fetchedBefore) << "the changed file was never requested";
    EXPECT_FALSE(fileExists(record));
}

}  // namespace
}  // namespace vdl::gui
