// Play on a bad day: the realm's web host down, a manifest refused, the game
// already running, the realm coming back. The real launcher under Wine against
// real servers (nginx, and an in-process one for answers nginx does not give).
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
#include "tests/support/httpserver.h"
#include "tests/support/signing.h"

namespace vdl::gui {
namespace {

constexpr int kPlayX = 1084, kPlayY = 563, kUpdateX = 937, kUpdateY = 816, kRepairX = 1238, kRepairY = 816;
constexpr COLORREF kOnline = 0x006CD543, kOffline = 0x003C4AB6;

const std::string kServerAdvice = "The realm's update server cannot be reached right now. Try again later.";
const std::string kRulesAdvice =
    "The realm's update files were refused by the launcher's safety checks. Please tell the realm's staff.";
const std::string kOffer = "\n\nPlay with the client you have now?";
const std::string kRunning = "World of Warcraft is running from this client folder. Close the game, then try again.";

// A folder of the test nginx's site, removed at the end; `url` is where nginx serves it.
struct NginxSite {
    std::string path, url;
    ~NginxSite() {
        if (!path.empty()) (void)removeAll(path);
    }
    // False (the test then skips, or fails under VDL_NO_SKIPS) without the test nginx.
    bool open(const char* name) {
        std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
        if (port.empty() || wwwRoot.empty() || !connects(std::atoi(port.c_str()))) return false;
        std::string www = startsWith(wwwRoot, "/") ? "Z:" + path::fromSlash(wwwRoot) : wwwRoot;
        std::string site = format("%s-%u-%lld", name, processId(), static_cast<long long>(unixNanos()));
        path = path::join({www, site});
        url = "http://127.0.0.1:" + port + "/" + site;
        return true;
    }
    void put(const std::string& rel, const std::string& body) const { test::writeAll(path::join({path, rel}), body); }
};

std::string entry(const std::string& path, const std::string& url, const std::string& body, std::string sha = "") {
    if (sha.empty()) sha = sha256Hex(body.data(), body.size());
    return "{\"path\": \"" + path + "\", \"url\": \"" + url + "\", \"sha256\": \"" + sha +
           "\", \"size\": " + std::to_string(body.size()) + "}";
}

std::string settings(const std::string& extra) {
    return "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
           ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"AutoCheckUpdates\": false" + extra + "\n}\n";
}

// Every file below `root` with its bytes, the realmlist files left out.
void listTree(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    for (const auto& e : readDir(path::join({root, rel})).value) {
        std::string r = rel.empty() ? e.name : rel + "\\" + e.name;
        if (e.isDir)
            listTree(root, r, out);
        else if (!equalFold(e.name, "realmlist.wtf"))
            out[r] = test::readAll(path::join({root, r}));
    }
}
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    listTree(root, "", out);
    return out;
}

int64_t now() { return unixNanos() / 1000000000; }

// Play's update fails on the realm's side; the client is exactly as before, so
// the box offers to play with it. Yes starts the game with the realmlist
// written; No starts nothing.
TEST(GuiPlay, AFailedUpdateOffersTheClientAtHand) {
    NginxSite site;
    if (!site.open("gui-offer")) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer";
    const test::TestKey key = test::makeTestKey();
    std::string patch;
    for (int i = 0; i < 300; ++i) patch += format("offer patch line %d\n", i);
    site.put("files\\patch.mpq", patch);
    const std::string patchURL = site.url + "/files/patch.mpq";
    const std::string expired = "{\"version\": \"e\", \"expiresAt\": \"" + formatRFC3339UTC(now() - 7200) +
                                "\", \"files\": [" + entry("Data/patch.mpq", patchURL, patch) + "]}";
    site.put("expired.json", expired);
    site.put("expired.json.sig", test::signB64(key, expired) + "\n");
    site.put("digest.json", "{\"version\": \"d\", \"files\": [" +
                                entry("Data/patch.mpq", patchURL, patch, sha256Hex("other", 5)) + "]}");
    test::HttpServer busy;
    busy.on("/manifest.json", test::serveStatus(503, "Service Unavailable"));
    ASSERT_TRUE(busy.start());

    struct Case {
        const char* name;
        std::string url;
        bool signedRealm;
        std::string head;  // the error's text, when the case knows it whole
        std::string advice;
        int answer;
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closedPort()) + "/manifest.json", false, "",
         kServerAdvice, IDYES},
        {"503", busy.url("/manifest.json"), false, "manifest server returned 503 Service Unavailable", kServerAdvice,
         IDNO},
        {"expired signature", site.url + "/expired.json", true, "", kRulesAdvice, IDYES},
        {"a file fails its digest", site.url + "/digest.json", false, "SHA-256 verification failed for Data\\patch.mpq",
         kRulesAdvice, IDNO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher l;
        l.installClient(l.desktopClient);
        test::writeAll(l.desktopClient + "\\Data\\patch.mpq", "the old patch");
        test::writeAll(l.configPath(),
                       settings(",\n  \"UpdateManifestUrl\": \"" + c.url + "\"" +
                                (c.signedRealm ? ",\n  \"ManifestPublicKeys\": [\"" + key.publicB64 + "\"]" : "")));
        const std::string record = l.root / "wow-record.txt";
        const auto before = tree(l.desktopClient);
        ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
        l.click(kPlayX, kPlayY);
        Box b = l.waitBox(40s);
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, "Vendral Updater");
        EXPECT_TRUE(b.hasYesNo);
        EXPECT_EQ(b.owner, l.hwnd);
        const std::string prefix = "The update could not be completed.\n\n";
        if (!c.head.empty()) {
            EXPECT_EQ(b.text, prefix + c.head + "\n\n" + c.advice + kOffer);
        }
        EXPECT_EQ(b.text.rfind(prefix, 0), 0u) << b.text;
        EXPECT_TRUE(endsWith(b.text, "\n\n" + c.advice + kOffer)) << b.text;
        EXPECT_TRUE(tree(l.desktopClient) == before) << "the client is unchanged";
        l.answer(b, c.answer);
        if (c.answer == IDYES) {
            EXPECT_TRUE(waitUntil([&] { return fileExists(record); }, 20s)) << "Yes starts the game";
            EXPECT_EQ(test::readAll(l.desktopClient + "\\Data\\enUS\\realmlist.wtf"), "set realmlist 127.0.0.1\r\n");
        } else {
            Sleep(1000);
            EXPECT_FALSE(fileExists(record)) << "No starts nothing";
            EXPECT_FALSE(fileExists(l.desktopClient + "\\Data\\enUS\\realmlist.wtf"));
        }
        EXPECT_TRUE(tree(l.desktopClient) == before);
        EXPECT_TRUE(l.boxes().empty());
    }
}

// A realm whose signed manifest says "requireUpdate": after a failed update the
// box makes no offer and says why; the game does not start.
TEST(GuiPlay, ARequiredUpdateMakesNoOffer) {
    NginxSite site;
    if (!site.open("gui-required")) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer";
    const test::TestKey key = test::makeTestKey();
    const std::string patch = "required patch\n";
    site.put("files\\patch.mpq", patch);
    auto publish = [&](const std::string& version, int64_t issued, const std::string& sha) {
        const std::string body = test::withExpiry(
            "{\"version\": \"" + version + "\", \"issuedAt\": \"" + formatRFC3339UTC(issued) +
            "\", \"requireUpdate\": true, \"files\": [" +
            entry("Data/patch.mpq", site.url + "/files/patch.mpq", patch, sha) + "]}");
        site.put("manifest.json", body);
        site.put("manifest.json.sig", test::signB64(key, body) + "\n");
    };
    publish("r1", now() - 60, "");

    Launcher l;
    l.installClient(l.desktopClient);
    test::writeAll(l.configPath(), settings(",\n  \"UpdateManifestUrl\": \"" + site.url +
                                            "/manifest.json\",\n  \"ManifestPublicKeys\": [\"" + key.publicB64 + "\"]"));
    const std::string record = l.root / "wow-record.txt";
    ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
    // The realm's requirement is learnt from a manifest that verified.
    l.click(kPlayX, kPlayY);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return !IsIconic(l.hwnd); }, 10s)) << "back once the game has ended";
    (void)removePath(record);

    // The next version names a digest the file does not have.
    publish("r2", now(), sha256Hex("other", 5));
    test::writeAll(l.desktopClient + "\\Data\\patch.mpq", "an older patch");
    const auto before = tree(l.desktopClient);
    l.click(kPlayX, kPlayY);
    Box b = l.waitBox(30s);
    ASSERT_TRUE(b.hwnd);
    EXPECT_FALSE(b.hasYesNo);
    EXPECT_EQ(b.text, "The update could not be completed.\n\nSHA-256 verification failed for Data\\patch.mpq\n\n" +
                          kRulesAdvice +
                          "\n\nThe realm requires an up-to-date client: the game starts once the update succeeds.");
    l.answer(b, IDOK);
    Sleep(1000);
    EXPECT_FALSE(fileExists(record));
    EXPECT_TRUE(tree(l.desktopClient) == before);
}

// A Wow.exe of the client folder that stays running, started outside the
// launcher: Update and Repair change and fetch nothing and say why; Play asks
// before it starts another copy; the launcher comes back when the game it
// started ends.
TEST(GuiPlay, TheGameRunningFromTheClientFolder) {
    Launcher l;
    l.installClient(l.desktopClient);
    test::writeAll(l.desktopClient + "\\Data\\patch.mpq", "the old patch");
    test::HttpServer srv;
    srv.on("/update.json", [&](test::HttpExchange& ex) {
        ex.respond(200, "{\"version\": \"u\", \"files\": [" +
                            entry("Data/patch.mpq", srv.url("/files/patch.mpq"), "the new patch") + "]}");
    });
    srv.on("/files/patch.mpq", test::serveBody("the new patch"));
    srv.on("/client.json", test::serveStatus(500));
    ASSERT_TRUE(srv.start());
    test::writeAll(l.configPath(), settings(",\n  \"UpdateManifestUrl\": \"" + srv.url("/update.json") +
                                            "\",\n  \"ClientManifestUrl\": \"" + srv.url("/client.json") + "\""));
    const std::string hold = l.root / "game-running", starts = l.root / "starts.txt", record = l.root / "record.txt";
    test::writeAll(hold, "");
    const std::map<std::string, std::string> gameEnv = {
        {"VDL_FAKEWOW_HOLD", hold}, {"VDL_FAKEWOW_STARTS", starts}, {"VDL_FAKEWOW_RECORD", record}};
    ASSERT_TRUE(l.start(false, gameEnv));

    // The player started the game from a shortcut: a process the launcher never saw start.
    for (const auto& [k, v] : gameEnv) SetEnvironmentVariableW(toWide(k).c_str(), toWide(v).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring game = toWide(l.desktopClient + "\\Wow.exe"), cmd = L"\"" + game + L"\"";
    ASSERT_TRUE(CreateProcessW(game.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               toWide(l.desktopClient).c_str(), &si, &pi));
    for (const auto& [k, v] : gameEnv) SetEnvironmentVariableW(toWide(k).c_str(), nullptr);
    CloseHandle(pi.hThread);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 10s));
    const auto before = tree(l.desktopClient);

    struct Refusal {
        const char* name;
        int x, y;
        const char* title;
    } refusals[] = {{"Update", kUpdateX, kUpdateY, "Vendral Updater"}, {"Repair", kRepairX, kRepairY, "Vendral Client Repair"}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        l.click(r.x, r.y);
        Box b = l.waitBox();
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, r.title);
        EXPECT_EQ(b.text, kRunning);
        l.answer(b, IDOK);
    }
    Sleep(500);
    EXPECT_TRUE(srv.requests().empty()) << "nothing was fetched";
    EXPECT_TRUE(tree(l.desktopClient) == before) << "nothing was changed";

    // Play asks; No starts nothing, Yes starts a second copy without an update.
    l.click(kPlayX, kPlayY);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.title, "Vendral Launcher");
    EXPECT_EQ(b.text, "World of Warcraft is already running. Start another copy?");
    EXPECT_TRUE(b.hasYesNo);
    l.answer(b, IDNO);
    Sleep(1000);
    EXPECT_EQ(test::readAll(starts), "started\n");
    l.click(kPlayX, kPlayY);
    b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    l.answer(b, IDYES);
    ASSERT_TRUE(waitUntil([&] { return test::readAll(starts) == "started\nstarted\n"; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 10s)) << "minimised once the game started";
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_EQ(test::readAll(l.desktopClient + "\\Data\\patch.mpq"), "the old patch");

    // Both copies end: the launcher that minimised itself comes back.
    ASSERT_FALSE(removePath(hold));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(waitUntil([&] { return !IsIconic(l.hwnd); }, 10s)) << "restored when the game ended";
    EXPECT_TRUE(l.boxes().empty());
}

// A realm that is down is probed again on its own (a test build probes every
// second instead of every minute): the status turns green without Refresh, and
// a launcher in the background says so on its action line.
TEST(GuiPlay, TheRealmComingBackIsSeenWithoutRefresh) {
    Launcher l;
    const int auth = closedPort(), world = closedPort();
    test::writeAll(l.configPath(), "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(auth) +
                                       ",\n  \"WorldPort\": " + std::to_string(world) + "\n}\n");
    const std::string actions = l.root / "actions.txt";
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_REALM_RECHECK_MS", "1000"}, {"VDL_TEST_ACTION_LOG", actions}}));
    auto dot = [&] { return statusDot(l); };
    ASSERT_TRUE(waitUntil([&] { return colorNear(dot(), kOffline); }, 15s)) << std::hex << dot();
    ShowWindow(l.hwnd, SW_MINIMIZE);
    ASSERT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }));
    Sleep(1500);  // a probe or two while the realm is still down
    Listener authUp(auth), worldUp(world);
    ASSERT_EQ(authUp.port, auth);
    EXPECT_TRUE(waitUntil([&] { return test::readAll(actions).find("Vendral is online.\n") != std::string::npos; }, 15s))
        << test::readAll(actions);
    ShowWindow(l.hwnd, SW_RESTORE);
    EXPECT_TRUE(waitUntil([&] { return colorNear(dot(), kOnline); }, 5s)) << std::hex << dot();
}

// AfterLaunch chosen in Settings: "Close the launcher" is saved as "close", and
// the launcher then ends once the game has started.
TEST(GuiPlay, AfterLaunchCloseEndsTheLauncher) {
    Launcher l;
    l.installClient(l.desktopClient);
    test::writeAll(l.configPath(), settings(""));
    const std::string record = l.root / "wow-record.txt";
    ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
    l.click(1277, 758);  // Settings
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    HWND choice = GetDlgItem(s, 2018);
    ASSERT_TRUE(choice);
    EXPECT_EQ(SendMessageW(choice, CB_GETCURSEL, 0, 0), 0) << "minimise is the default";
    SendMessageW(choice, CB_SETCURSEL, 1, 0);
    SendMessageW(GetDlgItem(s, 2009), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));  // no update first
    PostMessageW(GetDlgItem(s, 2013), BM_CLICK, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s));
    EXPECT_NE(test::readAll(l.configPath()).find("\"AfterLaunch\": \"close\""), std::string::npos)
        << test::readAll(l.configPath());
    l.click(kPlayX, kPlayY);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 15s));
    EXPECT_FALSE(l.running(10s)) << "the launcher ended after starting the game";
    EXPECT_EQ(l.exitCode(), 0u);
}

}  // namespace
}  // namespace vdl::gui
