// The launcher replaces itself from a signed update manifest: the real
// launcher (this build's version) and a second build one patch higher,
// published by the real nginx, with the swap, the way back and the refusals
// seen from outside: processes, files on disk and the server's access log.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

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

constexpr int kUpdateX = 937, kUpdateY = 816, kCloseX = 1413, kCloseY = 129, kPlayX = 1084, kPlayY = 563;
constexpr char kWebsite[] = "https://www.example.org/download";

std::string builtLauncher(const char* name) {
    return test::readAll(path::join({path::dir(executablePath().value), VDL_GUI_LAUNCHER_DIR, name}));
}

// A realm on the test nginx that offers a launcher in its update manifest.
struct Realm {
    std::string site, url, folder, log;
    // The key built into VendralLauncherKeyed.exe, which alone may replace itself.
    const test::TestKey key = test::builtInTestKey();
    bool usable = false;

    Realm() {
        std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
        if (port.empty() || wwwRoot.empty() || !connects(std::atoi(port.c_str()))) return;
        auto windowsPath = [](const std::string& p) { return startsWith(p, "/") ? "Z:" + path::fromSlash(p) : p; };
        const std::string www = windowsPath(wwwRoot);
        site = format("gui-self-%u-%lld", processId(), static_cast<long long>(unixNanos()));
        folder = path::join({www, site});
        url = "http://127.0.0.1:" + port + "/" + site;
        // The tests' nginx logs beside its served folder's build folder.
        std::string build = getEnv("VDL_BUILD");
        log = path::join({build.empty() ? path::dir(www) : windowsPath(build), "nginx", "logs", "access.log"});
        usable = true;
    }
    ~Realm() {
        if (!folder.empty()) (void)removeAll(folder);
    }

    // More members of the "launcher" object in what publish writes (", \"rollout\": 0").
    std::string launcherExtra;

    // Serves `exe` and the update manifest that offers it as `version`, signed or
    // not; a signed one names `address` (empty: its own; "-": none) as its "manifestUrl".
    void publish(const std::string& exe, const std::string& version, bool sign, const std::string& digestOf = "",
                 const std::string& address = "") {
        test::writeAll(path::join({folder, "VendralLauncher-new.exe"}), exe);
        const std::string& hashed = digestOf.empty() ? exe : digestOf;
        std::string manifest = "{\"version\": \"client-1\", \"files\": [], \"launcher\": {\"version\": " +
                               jsonQuote(version) + ", \"url\": " + jsonQuote(url + "/VendralLauncher-new.exe") +
                               ", \"sha256\": \"" + sha256Hex(hashed.data(), hashed.size()) +
                               "\", \"size\": " + std::to_string(exe.size()) + launcherExtra + "}}";
        if (sign && address != "-")
            manifest = manifest.substr(0, manifest.size() - 1) + ", \"manifestUrl\": " +
                       jsonQuote(address.empty() ? url + "/manifest.json" : address) + "}";
        if (sign) manifest = test::withExpiry(manifest);
        test::writeAll(path::join({folder, "manifest.json"}), manifest);
        if (sign) test::writeAll(path::join({folder, "manifest.json.sig"}), test::signB64(key, manifest) + "\n");
    }

    // Requests the server logged for the offered executable.
    int executableRequests() const {
        int n = 0;
        const std::string text = test::readAll(log), needle = "/" + site + "/VendralLauncher-new.exe";
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    std::string config(const std::string& game, bool withKey) const {
        return "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
               ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"UpdateManifestUrl\": \"" + url +
               "/manifest.json\",\n  \"WebsiteUrl\": \"" + kWebsite + "\",\n  \"AutoCheckUpdates\": false" +
               ",\n  \"ClientInstallPath\": " + jsonQuote(game) + ",\n  \"ClientInstallPathChosen\": true" +
               (withKey ? ",\n  \"ManifestPublicKeys\": [\"" + key.publicB64 + "\"]" : std::string()) + "\n}\n";
    }
};

#define REQUIRE_REALM(realm)                                                                 \
    if (!(realm).usable) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer"

// Update on an up-to-date client: the client's box first, then the launcher's offer.
Box checkForUpdates(Launcher& l) {
    l.click(kUpdateX, kUpdateY);
    Box b = l.waitBox(30s);
    EXPECT_TRUE(startsWith(b.text, "Your Vendral client is up to date.")) << b.text;
    l.answer(b, IDOK);
    return l.waitBox(30s);
}

// A client in the launcher's folder and the realm's settings for it; the client's folder.
std::string withClient(Launcher& l, const Realm& realm, bool withKey) {
    const std::string game = l.root / "Game";
    l.installClient(game);
    test::writeAll(l.configPath(), realm.config(game, withKey));
    return game;
}

std::string exePath(const Launcher& l) { return l.app + "\\VendralLauncher.exe"; }

// Test builds of the launcher append a line to the file VDL_TEST_LAUNCHER_UPDATE_LOG
// names each time the launcher's own update after a check has ended, and each
// new action text to VDL_TEST_ACTION_LOG: what a test waits for instead of a
// fixed time.
struct Reports {
    std::string updatesEnded, actions;
    explicit Reports(const Launcher& l)
        : updatesEnded(l.root / "launcher-updates-ended.txt"), actions(l.root / "actions.txt") {}
    std::map<std::string, std::string> env() const {
        return {{"VDL_TEST_LAUNCHER_UPDATE_LOG", updatesEnded}, {"VDL_TEST_ACTION_LOG", actions}};
    }
    // Waits until `n` launcher updates have ended in all.
    bool updatesEnd(int n) const {
        return waitUntil(
            [&] {
                const std::string text = fileExists(updatesEnded) ? test::readAll(updatesEnded) : "";
                return std::count(text.begin(), text.end(), '\n') >= n;
            },
            30s);
    }
    // Waits until the player has been told `line`.
    bool told(const std::string& line) const {
        return waitUntil(
            [&] {
                const std::string text = fileExists(actions) ? test::readAll(actions) : "";
                return text.find(line + "\n") != std::string::npos;
            },
            30s);
    }
};

// A launcher process other than `except`, found by its main window.
DWORD otherLauncher(DWORD except, std::chrono::milliseconds timeout = 20s) {
    DWORD found = 0;
    waitUntil(
        [&] {
            for (HWND h = FindWindowW(L"VendralLauncherNative", nullptr); h;
                 h = FindWindowExW(nullptr, h, L"VendralLauncherNative", nullptr)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                if (pid != except && IsWindowVisible(h)) found = pid;
            }
            return found != 0;
        },
        timeout);
    return found;
}

TEST(GuiSelfUpdate, ASignedNewerLauncherTakesOverAndTheOldFileGoesAtTheNextStart) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string current = builtLauncher("VendralLauncherKeyed.exe"), next = builtLauncher("VendralLauncherNext.exe");
    realm.publish(next, VDL_GUI_NEXT_VERSION, true);
    Launcher l;
    l.builtName = "VendralLauncherKeyed.exe";
    const std::string game = withClient(l, realm, true);
    ASSERT_TRUE(l.start());
    const std::string settings = test::readAll(l.configPath());
    const DWORD oldPid = l.pi.dwProcessId;

    Box ask = checkForUpdates(l);
    ASSERT_TRUE(ask.hwnd);
    EXPECT_EQ(ask.text, std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION +
                            " is ready. Restart the launcher now to use it?");
    EXPECT_TRUE(ask.hasYesNo);
    l.answer(ask, IDYES);

    // The old launcher ends with 0 once the new one's window is up.
    ASSERT_FALSE(l.running(30s)) << "the old launcher closes after the swap";
    EXPECT_EQ(l.exitCode(), 0u);
    const DWORD newPid = otherLauncher(oldPid);
    ASSERT_NE(newPid, 0u) << "the new launcher shows its window";
    ASSERT_TRUE(l.follow(newPid));
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, newPid);
    ASSERT_TRUE(h && QueryFullProcessImageNameW(h, 0, image, &size));
    CloseHandle(h);
    EXPECT_TRUE(equalFold(toUtf8(image), exePath(l))) << toUtf8(image);
    EXPECT_TRUE(test::readAll(exePath(l)) == next) << "the new version is in place";
    EXPECT_TRUE(test::readAll(exePath(l) + ".old") == current) << "the old one is kept until the new one has run";
    EXPECT_FALSE(pathExists(exePath(l) + ".new"));
    EXPECT_EQ(realm.executableRequests(), 1);

    // A player's second start during or after the swap only brings the new one forward.
    EXPECT_EQ(l.startAgain(), 0u);
    EXPECT_TRUE(l.running());

    l.click(kCloseX, kCloseY);
    ASSERT_FALSE(l.running(15s));
    const Reports reports(l);
    ASSERT_TRUE(l.startInstalled(reports.env()));
    EXPECT_TRUE(waitUntil([&] { return !pathExists(exePath(l) + ".old"); }, 10s)) << "the backup goes at the next start";
    EXPECT_TRUE(test::readAll(exePath(l)) == next);
    EXPECT_EQ(test::readAll(l.configPath()), settings) << "the settings keep their bytes";
    // The running launcher is the new version: nothing more is offered.
    l.click(kUpdateX, kUpdateY);
    Box done = l.waitBox(30s);
    l.answer(done, IDOK);
    ASSERT_TRUE(reports.updatesEnd(1)) << "the launcher's own update never ended";
    EXPECT_TRUE(l.boxes().empty());
    EXPECT_EQ(realm.executableRequests(), 1);
}

// On Play the game starts first; the new launcher is fetched meanwhile, and the
// question waits until the player brings the launcher back. No discards the
// download, and the next check asks again.
TEST(GuiSelfUpdate, OnPlayTheGameStartsFirstAndTheQuestionWaitsForThePlayer) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string current = builtLauncher("VendralLauncherKeyedTestHooks.exe"),
                      next = builtLauncher("VendralLauncherNext.exe");
    realm.publish(next, VDL_GUI_NEXT_VERSION, true);
    Launcher l;
    l.builtName = "VendralLauncherKeyedTestHooks.exe";
    const std::string game = withClient(l, realm, true);
    const std::string record = l.root / "wow-record.txt", hold = l.root / "playing";
    // The game keeps running: the launcher stays minimised until the player brings it back.
    test::writeAll(hold, "");
    const Reports reports(l);
    auto env = reports.env();
    env.insert({{"VDL_FAKEWOW_RECORD", record}, {"VDL_FAKEWOW_HOLD", hold}});
    ASSERT_TRUE(l.start(false, env));
    l.click(kPlayX, kPlayY);
    ASSERT_TRUE(waitUntil([&] { return fileExists(record); }, 30s)) << "the game starts";
    ASSERT_TRUE(waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return realm.executableRequests() == 1; }, 30s));
    // Ready, the offer waits for the window to come back before it asks.
    ASSERT_TRUE(reports.told(std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION + " is ready."));
    EXPECT_TRUE(l.boxes().empty()) << "nothing is asked while the launcher is minimised";
    EXPECT_TRUE(IsIconic(l.hwnd));
    ShowWindow(l.hwnd, SW_RESTORE);
    Box ask = l.waitBox(15s);
    EXPECT_EQ(ask.text, std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION +
                            " is ready. Restart the launcher now to use it?");
    l.answer(ask, IDNO);
    ASSERT_FALSE(removePath(hold));  // the game ends: the Update button's check below may run
    ASSERT_TRUE(waitUntil([&] { return fileExists(hold + ".ended"); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return !pathExists(exePath(l) + ".new"); }, 10s)) << "No discards the download";
    EXPECT_TRUE(test::readAll(exePath(l)) == current);
    Box again = checkForUpdates(l);
    EXPECT_TRUE(startsWith(again.text, std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION + " is ready."))
        << again.text;
    l.answer(again, IDNO);
    EXPECT_EQ(realm.executableRequests(), 2);
    EXPECT_TRUE(l.running());
}

// Offers the launcher must not take: nothing swapped, and for an unsigned
// manifest or a version that is not higher, nothing even downloaded.
TEST(GuiSelfUpdate, UnsignedMismatchedAndLowerOffersChangeNothing) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string next = builtLauncher("VendralLauncherNext.exe");
    struct Case {
        const char* name;
        const char* launcher;  // the built launcher that runs
        bool sign;
        const char* version;
        std::string digestOf;  // other bytes than those served
        int requests;
        std::string address = "";  // the signed "manifestUrl"; empty: its own; "-": none
    } cases[] = {
        {"unsigned", "VendralLauncherTestHooks.exe", false, VDL_GUI_NEXT_VERSION, "", 0},
        {"signed with a key from the settings alone", "VendralLauncherTestHooks.exe", true, VDL_GUI_NEXT_VERSION, "",
         0},
        {"signed without naming its address", "VendralLauncherKeyedTestHooks.exe", true, VDL_GUI_NEXT_VERSION, "", 0,
         "-"},
        {"digest mismatch", "VendralLauncherKeyedTestHooks.exe", true, VDL_GUI_NEXT_VERSION, next + "x", 1},
        {"lower version", "VendralLauncherKeyedTestHooks.exe", true, "0.1", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        realm.publish(next, c.version, c.sign, c.digestOf, c.address);
        const int before = realm.executableRequests();
        Launcher l;
        l.builtName = c.launcher;
        const std::string game = withClient(l, realm, c.sign);
        const Reports reports(l);
        ASSERT_TRUE(l.start(false, reports.env()));
        l.click(kUpdateX, kUpdateY);
        Box b = l.waitBox(30s);
        EXPECT_TRUE(startsWith(b.text, "Your Vendral client is up to date.")) << b.text;
        l.answer(b, IDOK);
        if (c.requests) {
            EXPECT_TRUE(waitUntil([&] { return realm.executableRequests() > before; }, 20s));
        }
        // A refused download is removed; no question is asked.
        EXPECT_TRUE(waitUntil([&] { return !pathExists(exePath(l) + ".new"); }, 20s));
        ASSERT_TRUE(reports.updatesEnd(1)) << "the launcher's own update never ended";
        EXPECT_TRUE(l.boxes().empty()) << l.boxes().front().text;
        EXPECT_EQ(realm.executableRequests() - before, c.requests);
        EXPECT_TRUE(test::readAll(exePath(l)) == builtLauncher(c.launcher));
        EXPECT_FALSE(pathExists(exePath(l) + ".old"));
        EXPECT_TRUE(l.running());
    }
}

// "rollout" keeps an offer from installations at or above it: at 0 nothing is
// downloaded or asked, at 100 the offer comes as before.
TEST(GuiSelfUpdate, RolloutZeroOffersNothingAndRolloutHundredOffers) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string current = builtLauncher("VendralLauncherKeyed.exe"), next = builtLauncher("VendralLauncherNext.exe");
    for (int rollout : {0, 100}) {
        SCOPED_TRACE(rollout);
        realm.launcherExtra = ", \"rollout\": " + std::to_string(rollout);
        realm.publish(next, VDL_GUI_NEXT_VERSION, true);
        const int before = realm.executableRequests();
        Launcher l;
        l.builtName = "VendralLauncherKeyed.exe";
        withClient(l, realm, true);
        ASSERT_TRUE(l.start());
        l.click(kUpdateX, kUpdateY);
        Box b = l.waitBox(30s);
        EXPECT_TRUE(startsWith(b.text, "Your Vendral client is up to date.")) << b.text;
        l.answer(b, IDOK);
        if (rollout == 100) {
            Box ask = l.waitBox(30s);
            EXPECT_TRUE(startsWith(ask.text, std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION + " is ready."))
                << ask.text;
            l.answer(ask, IDNO);
            EXPECT_EQ(realm.executableRequests() - before, 1);
        } else {
            Sleep(3000);
            EXPECT_TRUE(l.boxes().empty()) << l.boxes().front().text;
            EXPECT_EQ(realm.executableRequests() - before, 0);
        }
        EXPECT_TRUE(waitUntil([&] { return !pathExists(exePath(l) + ".new"); }, 10s));
        EXPECT_TRUE(test::readAll(exePath(l)) == current);
    }
}

// Play with a launcher below the realm's "minimumVersion" starts no game: it
// asks to update the launcher now (a rollout of 0 does not hold that back) and
// swaps it in, or, when no newer launcher is offered, says where to get one.
TEST(GuiSelfUpdate, PlayBelowTheMinimumVersionUpdatesTheLauncherFirst) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string current = builtLauncher("VendralLauncherKeyed.exe"), next = builtLauncher("VendralLauncherNext.exe");
    const std::string need = std::string("This realm requires Vendral Launcher ") + VDL_GUI_NEXT_VERSION + " or later";
    realm.launcherExtra = ", \"rollout\": 0, \"minimumVersion\": \"" VDL_GUI_NEXT_VERSION "\"";
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "a newer launcher offered" : "none offered");
        // None: the entry offers no version above the running one.
        realm.publish(next, offered ? VDL_GUI_NEXT_VERSION : "0.1", true);
        const int before = realm.executableRequests();
        Launcher l;
        l.builtName = "VendralLauncherKeyed.exe";
        withClient(l, realm, true);
        const std::string record = l.root / "wow-record.txt";
        ASSERT_TRUE(l.start(false, {{"VDL_FAKEWOW_RECORD", record}}));
        const DWORD oldPid = l.pi.dwProcessId;
        l.click(kPlayX, kPlayY);
        Box b = l.waitBox(30s);
        ASSERT_TRUE(b.hwnd);
        EXPECT_EQ(b.title, "Vendral Launcher");
        EXPECT_TRUE(startsWith(b.text, need)) << b.text;
        if (!offered) {
            EXPECT_FALSE(b.hasYesNo);
            EXPECT_NE(b.text.find(kWebsite), std::string::npos) << b.text;
            l.answer(b, IDOK);
            Sleep(2000);
            EXPECT_TRUE(l.running());
            EXPECT_EQ(realm.executableRequests() - before, 0);
        } else {
            EXPECT_TRUE(b.hasYesNo);
            EXPECT_EQ(realm.executableRequests() - before, 0) << "it asks before it downloads";
            l.answer(b, IDYES);
            ASSERT_FALSE(l.running(30s)) << "the old launcher closes after the swap";
            EXPECT_EQ(l.exitCode(), 0u);
            const DWORD newPid = otherLauncher(oldPid);
            ASSERT_NE(newPid, 0u) << "the new launcher shows its window";
            ASSERT_TRUE(l.follow(newPid));
            EXPECT_TRUE(test::readAll(exePath(l)) == next) << "the new version is in place";
            EXPECT_EQ(realm.executableRequests() - before, 1);
            Sleep(1000);
            EXPECT_TRUE(l.boxes().empty()) << l.boxes().front().text;
        }
        EXPECT_FALSE(fileExists(record)) << "no game starts with the old launcher";
        EXPECT_TRUE(test::readAll(exePath(l)) == (offered ? next : current));
    }
}

// A new launcher that crashes as it starts: the old one is put back, keeps
// running and says which version failed.
TEST(GuiSelfUpdate, ANewLauncherThatCrashesAtStartIsUndone) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string current = builtLauncher("VendralLauncherKeyed.exe"), next = builtLauncher("VendralLauncherNext.exe");
    realm.publish(next, VDL_GUI_NEXT_VERSION, true);
    Launcher l;
    l.builtName = "VendralLauncherKeyed.exe";
    const std::string game = withClient(l, realm, true);
    // The shipped launcher has no test hooks; the new one, started with the
    // same environment, crashes in its window's creation.
    ASSERT_TRUE(l.start(false, {{"VDL_TEST_FAULT", "start"}}));
    // Another process of the player's keeps setting the start event a launcher
    // once used, by the name any process could work out from the folder: it
    // must not pass for the new launcher.
    std::atomic<bool> stop{false};
    std::thread forger([&] {
        const std::string id = "id:" + fileIdentity(l.app).value;
        const std::wstring name = L"Local\\VendralLauncher-" + toWide(sha256Hex(id.data(), id.size()).substr(0, 16)) + L"-up";
        HANDLE h = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
        while (!stop) {
            if (h) SetEvent(h);
            Sleep(5);
        }
        if (h) CloseHandle(h);
    });
    struct StopForger {
        std::atomic<bool>& stop;
        std::thread& t;
        ~StopForger() {
            stop = true;
            t.join();
        }
    } stopForger{stop, forger};
    Box ask = checkForUpdates(l);
    ASSERT_TRUE(ask.hasYesNo) << ask.text;
    l.answer(ask, IDYES);
    // The new launcher's crash report, from its own process.
    Box crash;
    waitUntil(
        [&] {
            for (HWND h = FindWindowW(L"#32770", nullptr); h; h = FindWindowExW(nullptr, h, L"#32770", nullptr)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                if (pid != l.pi.dwProcessId && IsWindowVisible(h)) crash.hwnd = h;
            }
            return crash.hwnd != nullptr;
        },
        30s);
    ASSERT_TRUE(crash.hwnd) << "the new launcher reports its crash";
    l.answer(crash, IDOK);
    Box failed = l.waitBox(30s);
    ASSERT_TRUE(failed.hwnd);
    EXPECT_EQ(failed.title, "Vendral Launcher");
    EXPECT_TRUE(startsWith(failed.text, std::string("The new launcher failed to start: Vendral Launcher ") +
                                            VDL_GUI_NEXT_VERSION + " "))
        << failed.text;
    l.answer(failed, IDOK);
    EXPECT_TRUE(l.running());
    EXPECT_TRUE(test::readAll(exePath(l)) == current) << "the old launcher is back in place";
    EXPECT_FALSE(pathExists(exePath(l) + ".old"));
    EXPECT_FALSE(pathExists(exePath(l) + ".new"));
}

// A folder the launcher cannot write: nothing is downloaded, and the player is
// told once per version where to get the new launcher.
TEST(GuiSelfUpdate, AFolderItCannotWriteGetsANoticeOncePerVersion) {
    Realm realm;
    REQUIRE_REALM(realm);
    const std::string next = builtLauncher("VendralLauncherNext.exe");
    realm.publish(next, VDL_GUI_NEXT_VERSION, true);
    Launcher l;
    l.builtName = "VendralLauncherKeyedTestHooks.exe";
    const std::string game = withClient(l, realm, true);
    const Reports reports(l);
    ASSERT_TRUE(l.start(false, reports.env()));
    // A folder where the download would be: opening it for writing is refused
    // with "access denied", as in a folder under Program Files (the tests run
    // as root, whom Unix permissions would not stop).
    ASSERT_FALSE(makeDirs(exePath(l) + ".new"));
    Box notice = checkForUpdates(l);
    ASSERT_TRUE(notice.hwnd);
    EXPECT_EQ(notice.title, "Vendral Launcher");
    EXPECT_TRUE(startsWith(notice.text, std::string("Vendral Launcher ") + VDL_GUI_NEXT_VERSION +
                                            " is available, but this launcher cannot replace itself"))
        << notice.text;
    EXPECT_NE(notice.text.find(kWebsite), std::string::npos) << notice.text;
    l.answer(notice, IDOK);
    EXPECT_EQ(realm.executableRequests(), 0);

    l.click(kUpdateX, kUpdateY);
    Box again = l.waitBox(30s);
    EXPECT_TRUE(startsWith(again.text, "Your Vendral client is up to date.")) << again.text;
    l.answer(again, IDOK);
    ASSERT_TRUE(reports.updatesEnd(2)) << "the launcher's own update never ended";
    EXPECT_TRUE(l.boxes().empty()) << "told once per version";
    EXPECT_EQ(realm.executableRequests(), 0);
}

}  // namespace
}  // namespace vdl::gui
