// The update job: failure box, launch after success, recovery from an unexpected failure, quick refusal.
#include <stdexcept>

#include "platform/win.h"
#include "tests/support/boxwatcher.h"
#include "tests/updater/updatetest.h"
#include "net/http.h"
#include "updater/failure.h"
#include "updater/files.h"
#include "updater/jobs.h"
#include "updater/selfupdate.h"
#include "updater/selfupdate_rules.h"
#include "updater/signature.h"

namespace vdl {
namespace {

using test::Served;

struct Jobs : test::UpdateFixture {
    test::EnvOverride home{"USERPROFILE", tmp / "home"};
    std::string record = tmp / "launched.txt";
    test::EnvOverride recordEnv{"VDL_FAKEWOW_RECORD", record};
    test::MessageCounter window;

    void SetUp() override {
        test::UpdateFixture::SetUp();
        launcherDir = tmp / "launcher";
        configPath = path::join({launcherDir, "launcher.config.json"});
        // The stand-in game client records how it was started.
        std::string fake = path::join({path::dir(executablePath().value), "..", "client", "Wow.exe"});
        ASSERT_TRUE(fileExists(fake)) << fake;
        ASSERT_FALSE(copyFile(fake, wow));
        test::writeAll(client("Data\\enUS\\realmlist.wtf"), "set realmlist old\r\n");
        std::lock_guard lock(cfgLock);
        cfg.WowPath = wow;
        cfg.RealmAddress = "127.0.0.1";
        cfg.LaunchArguments.clear();
        cfg.ClearCacheOnLaunch = false;
        mainHWND = window.hwnd;
    }
    // Pumps this thread's window until `done` or a time-out.
    bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 10) {
            window.pump();
            if (done()) return true;
            Sleep(10);
        }
        return done();
    }
};

TEST(UpdateFailureKinds, FromTheErrorsCauses) {
    struct Case {
        const char* name;
        Error err;
        UpdateFailureKind want;
    } cases[] = {
        {"cannot connect", prefixError("manifest: ", winError("request", 12029)), UpdateFailureKind::ServerUnreachable},
        {"name not resolved", winError("request", 12007), UpdateFailureKind::ServerUnreachable},
        {"overall time-out", wrapError("request timed out after 20 s", errHttpTimeout),
         UpdateFailureKind::ServerUnreachable},
        {"5xx", markedAs(newError("manifest server returned 502 Bad Gateway"), errServerUnavailable),
         UpdateFailureKind::ServerUnreachable},
        {"signature", prefixError("x: ", markedAs(newError("manifest signature does not match"), errRefusedByRules)),
         UpdateFailureKind::RefusedByRules},
        {"disk full", prefixError("could not install a: ", winError("write", 112)), UpdateFailureKind::ThisComputer},
        {"access denied", winError("rename", 5), UpdateFailureKind::ThisComputer},
        {"free space", markedAs(newError("not enough free disk space"), errThisComputer), UpdateFailureKind::ThisComputer},
        {"404", newError("manifest server returned 404 Not Found"), UpdateFailureKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updateFailureKind(c.err), c.want);
    }
    // Marking keeps the text exactly.
    EXPECT_EQ(markedAs(newError("abc"), errRefusedByRules).text(), "abc");
}

// Play's update fails and the client is as the launcher verified it last: the
// box asks whether to play with it. Yes starts the game as a successful Play
// does; No starts nothing. The box says what kind of failure it was.
TEST_F(Jobs, AFailedUpdateOffersTheClientAtHand) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    test::HttpServer gone;
    ASSERT_TRUE(gone.start());
    const std::string deadURL = gone.url("/manifest.json");
    gone.stop();
    const std::string server5xx = updateFailureAdvice(UpdateFailureKind::ServerUnreachable);
    const std::string rules = updateFailureAdvice(UpdateFailureKind::RefusedByRules);
    auto setURL = [](const std::string& url) {
        std::lock_guard lock(cfgLock);
        cfg.UpdateManifestURL = url;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string head;  // the box's text up to the offer; a prefix when `headIsPrefix`
        bool headIsPrefix;
        std::string advice;
        int answer;
    } cases[] = {
        {"404", [&] { setURL(server.url("/nothing.json")); },
         "manifest server returned 404 Not Found", false, "", IDNO},
        {"503", [&] { server.on("/manifest.json", test::serveStatus(503, "Service Unavailable")); },
         "manifest server returned 503 Service Unavailable", false, server5xx, IDYES},
        {"nothing listens", [&] { setURL(deadURL); }, "", true, server5xx, IDNO},
        {"a file fails its digest",
         [&] { serve("9", {{"Data/a.mpq", "new a", sha("something else")}}); },
         "SHA-256 verification failed for Data\\a.mpq", false, rules, IDYES},
        {"empty URL", [&] { setURL(""); }, "updater URLs must begin with http:// or https://", false, "",
         IDNO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setManifestURL(server.url("/manifest.json"));
        {
            std::lock_guard lock(cfgLock);
            cfg.WowPath = wow;
            cfg.RealmAddress = "127.0.0.1";
        }
        test::writeAll(client("Data\\enUS\\realmlist.wtf"), "set realmlist old\r\n");
        (void)removePath(record);
        c.arrange();
        test::BoxWatcher boxes(c.answer);
        runUpdateAsync(false, false, true);
        ASSERT_TRUE(pumpUntil([&] { return !boxes.boxes().empty(); })) << action();
        const test::SeenBox b = boxes.boxes()[0];
        EXPECT_EQ(b.title, "Vendral Updater");
        EXPECT_TRUE(b.hasYesNo);
        EXPECT_EQ(b.owner, window.hwnd);
        const std::string prefix = "The update could not be completed.\n\n";
        const std::string tail = (c.advice.empty() ? "" : "\n\n" + c.advice) + "\n\nPlay with the client you have now?";
        if (c.headIsPrefix) {
            EXPECT_EQ(b.text.rfind(prefix, 0), 0u) << b.text;
            EXPECT_TRUE(endsWith(b.text, tail)) << b.text;
        } else {
            EXPECT_EQ(b.text, prefix + c.head + tail);
        }
        EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a") << "the client is unchanged";
        EXPECT_TRUE(pumpUntil([] { return !updateBusy(); }));
        if (c.answer == IDYES) {
            ASSERT_TRUE(pumpUntil([&] { return fileExists(record); }));
            EXPECT_EQ(test::readAll(client("Data\\enUS\\realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
            EXPECT_TRUE(pumpUntil([&] { return IsIconic(window.hwnd) != FALSE; }));
            ShowWindow(window.hwnd, SW_RESTORE);
            ShowWindow(window.hwnd, SW_HIDE);
        } else {
            pumpUntil([] { return false; }, 300);
            EXPECT_FALSE(pathExists(record)) << "No starts nothing";
            EXPECT_EQ(test::readAll(client("Data\\enUS\\realmlist.wtf")), "set realmlist old\r\n");
        }
    }
}

// No offer where playing is not the player's to choose: the Update button's own
// check, a realm that requires the update, and a client the rollback could not
// put back. The failure box reports, and the game does not start.
TEST_F(Jobs, NoOfferWithoutAClientKnownToBeWhole) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    test::writeAll(client("Data\\b.mpq"), "old b");
    static HANDLE heldA, heldB;
    static std::string pathA;
    static int applied;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool thenLaunch;
        std::function<void(const std::string&)> checkText;
    } cases[] = {
        {"the Update button", [&] { server.on("/manifest.json", test::serveStatus(503, "Service Unavailable")); }, false,
         [](const std::string& t) {
             EXPECT_EQ(t, "The update could not be completed.\n\nmanifest server returned 503 Service Unavailable\n\n" +
                              updateFailureAdvice(UpdateFailureKind::ServerUnreachable));
         }},
        {"the realm requires the update",
         [&] {
             server.on("/manifest.json", test::serveStatus(503, "Service Unavailable"));
             recordUpdateRequired(server.url("/manifest.json"), true);
         },
         true,
         [](const std::string& t) {
             EXPECT_TRUE(endsWith(t, "\n\nThe realm requires an up-to-date client: the game starts once the update "
                                     "succeeds."))
                 << t;
         }},
        {"the rollback failed",
         [&] {
             recordUpdateRequired(server.url("/manifest.json"), false);
             serve("5", {{"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}});
             // b.mpq is held so the update fails; a.mpq is taken once replaced, so it cannot be put back.
             pathA = client("Data\\a.mpq");
             applied = 0;
             heldA = INVALID_HANDLE_VALUE;
             heldB = CreateFileW(winPath(client("Data\\b.mpq")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
             updateTestHook = [](std::string_view point) {
                 if (point == "apply" && ++applied == 2)
                     heldA = CreateFileW(winPath(pathA).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         0, nullptr);
             };
         },
         true,
         [](const std::string& t) { EXPECT_NE(t.find("the update could not be undone"), std::string::npos) << t; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)removePath(record);
        c.arrange();
        test::BoxWatcher boxes(IDYES);
        test::runOnTask(window, [&] { runUpdateJob(wow, false, c.thenLaunch); });
        ASSERT_TRUE(boxes.waitFor(1));
        updateTestHook = nullptr;
        const test::SeenBox b = boxes.boxes()[0];
        EXPECT_FALSE(b.hasYesNo);
        c.checkText(b.text);
        pumpUntil([] { return false; }, 300);
        EXPECT_FALSE(pathExists(record));
    }
    CloseHandle(heldA);
    CloseHandle(heldB);
}

TEST_F(Jobs, SuccessLaunchesTheGame) {
    test::writeAll(client("Data\\patch-a.mpq"), "old");
    serve("7", {{"Data/patch-a.mpq", "new patch"}});
    test::BoxWatcher boxes;
    runUpdateAsync(false, true, true);
    ASSERT_TRUE(pumpUntil([&] { return fileExists(record); })) << action();
    // The update was complete before the game started, in the client root.
    EXPECT_EQ(test::readAll(client("Data\\patch-a.mpq")), "new patch");
    EXPECT_NE(test::readAll(record).find("cwd=" + root), std::string::npos) << test::readAll(record);
    EXPECT_EQ(test::readAll(client("Data\\enUS\\realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    EXPECT_TRUE(pumpUntil([] { return !updateBusy(); }));
    EXPECT_TRUE(boxes.boxes().empty());
    // The launcher minimised itself after the start.
    EXPECT_TRUE(pumpUntil([&] { return IsIconic(window.hwnd) != FALSE; }));
    ShowWindow(window.hwnd, SW_RESTORE);
    ShowWindow(window.hwnd, SW_HIDE);

    // Already up to date with thenLaunch: the game starts again, and the
    // Update button's up-to-date box is shown on the way.
    ASSERT_FALSE(removePath(record));
    runUpdateAsync(false, true, true);
    ASSERT_TRUE(pumpUntil([&] { return fileExists(record); }));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Your Vendral client is up to date.\n\nVersion: 7");
    EXPECT_TRUE(pumpUntil([&] { return IsIconic(window.hwnd) != FALSE; }));
}

TEST_F(Jobs, UnexpectedFailureIsRecovered) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    test::writeAll(client("Data\\b.mpq"), "old b");
    serve("8", {{"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}});
    static std::atomic<int> applied;
    applied = 0;
    // Fails while the second file is about to be installed.
    updateTestHook = [](std::string_view point) {
        if (point == "apply" && ++applied == 2) throw std::runtime_error("injected updater fault");
    };
    std::string log = path::join({updaterWorkBase(), "logs", "updater-crash.log"});
    {
        // Each watcher lives alone, so no other watcher answers its box before it is read.
        test::BoxWatcher boxes;
        test::runOnTask(window, [&] { runUpdateJob(wow, false, true); });
        ASSERT_TRUE(boxes.waitFor(1));
        auto seen = boxes.boxes();
        EXPECT_EQ(seen[0].title, "Vendral Updater");
        EXPECT_EQ(seen[0].text,
                  "The updater hit an internal error instead of closing.\n\nA diagnostic log was written to:\n" + log);
        EXPECT_EQ(seen[0].owner, window.hwnd);
        EXPECT_NE(test::readAll(log).find("\r\nContext: client update\r\nRecovered: injected updater fault\r\n"),
                  std::string::npos)
            << test::readAll(log);
        EXPECT_EQ(action(), "Updater encountered an internal error.");
        EXPECT_FALSE(updateBusy());
        // The first file was put back, no run folder remains, the game did not start.
        EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a");
        EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
        EXPECT_TRUE(runFolders().empty());
        EXPECT_FALSE(pathExists(record));
    }

    // The failure inside the recovery boundary itself, outside the transaction.
    test::BoxWatcher again;
    test::runOnTask(window, [] { runUpdateRecovered([] { throw 7; }); });
    ASSERT_TRUE(again.waitFor(1));
    EXPECT_NE(again.boxes()[0].text.find(log), std::string::npos);
}

TEST_F(Jobs, QuickRefusals) {
    serve("1", {});
    test::BoxWatcher boxes;
    for (bool update : {true, false}) {
        {
            std::unique_lock lock(state.RWMutex);
            (update ? state.updateBusy : state.clientBusy) = true;
            state.actionText = "Installing...";
        }
        runUpdateAsync(true, true, true);
        Sleep(300);
        window.pump();
        EXPECT_EQ(action(), "Installing...");
        std::unique_lock lock(state.RWMutex);
        state.updateBusy = state.clientBusy = false;
    }
    // No client anywhere and no prompting: nothing at all.
    {
        std::lock_guard lock(cfgLock);
        cfg.WowPath.clear();
    }
    ASSERT_FALSE(removePath(wow));
    runUpdateAsync(false, false, false);
    Sleep(300);
    window.pump();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(action(), "Installing...");
}

// A swap closes the launcher: it is offered only once no install, repair or
// update runs, never in the middle of one. And the download it renames is held
// from its check on: no other writer meanwhile.
std::atomic<int> swaps{0};
std::atomic<bool> busyAtSwap{false}, writableAtSwap{false};

TEST_F(Jobs, ALauncherSwapWaitsForTheClientsWork) {
    mainHWND = nullptr;  // the boxes stand alone: this thread does not pump while the offer runs
    const std::string next =
        test::readAll(path::join({path::dir(executablePath().value), VDL_TEST_LAUNCHER_DIR, "VendralLauncherNext.exe"}));
    ASSERT_FALSE(next.empty());
    server.on("/VendralLauncher-next.exe", test::serveBody(next));
    Manifest m;
    m.Version = "1";
    m.SignatureVerified = m.SignedByBuiltInKey = m.SignedForThisAddress = true;
    m.Launcher = LauncherRelease{VDL_TEST_NEXT_VERSION, server.url("/VendralLauncher-next.exe"), sha(next),
                                 static_cast<int64_t>(next.size())};
    struct Hook {
        Error (*saved)(void*, const std::string&, const std::string&) = swapLauncher;
        ~Hook() { swapLauncher = saved; }
    } hook;
    swapLauncher = [](void* held, const std::string& downloaded, const std::string&) -> Error {
        HandleOwner owner(static_cast<HANDLE>(held));
        // Checked bytes are renamed bytes: nothing else may write the download before the rename.
        HandleOwner writer(CreateFileW(winPath(downloaded).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        writableAtSwap = static_cast<bool>(writer);
        std::shared_lock lock(state.RWMutex);
        busyAtSwap = state.clientBusy;
        ++swaps;
        return newError("stand-in swap");
    };
    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = true;  // a repair runs
    }
    test::BoxWatcher yes(IDYES);
    std::thread offer([&] { offerLauncherUpdate(m); });
    // Either the offer waits for the repair, or (the fault) it swaps at once.
    bool waiting = false;
    for (int waited = 0; waited < 30000 && !waiting; waited += 10) {
        waiting = swaps > 0 || action().find("offered once the client's work ends") != std::string::npos;
        if (!waiting) Sleep(10);
    }
    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = false;  // the repair ends
    }
    offer.join();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(swaps.load(), 1);
    EXPECT_FALSE(busyAtSwap.load()) << "the swap would close the launcher in the middle of a repair";
    EXPECT_FALSE(writableAtSwap.load()) << "another process could change the checked download before its rename";
    EXPECT_FALSE(fileExists(launcherDownloadPath(executablePath().value)));
}

}  // namespace
}  // namespace vdl
