/*
 * Checks how the launcher picks an install folder and how install and repair requests behave, down
 * to the exact text of each message box. The location tests call the chooser with scripted
 * pickers. The job tests share a fixture that serves a generated client, points the global
 * settings at it and owns a real window, whose messages must be pumped while a job runs. A box
 * watcher answers the dialogs and records them, and the tests then compare those records with the
 * status text, the settings, the files and the requests the server received.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "config/config.h"
#include "installer/jobs.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/pickers.h"
#include "base/text.h"
#include "frame/app.h"
#include "frame/state.h"
#include "tests/installer/installertest.h"
#include "tests/support/boxwatcher.h"

namespace vdl {
namespace {

// Returns a copy made under the shared lock, since a running job may change the text meanwhile.
std::string actionText() {
    std::shared_lock lock(state.RWMutex);
    return state.actionText;
}

bool busy() {
    std::shared_lock lock(state.RWMutex);
    return state.clientBusy;
}

const char kPickerTitle[] =
    "Choose where to install Vendral. Select an existing WoW client folder, or select a parent folder and the "
    "launcher will create Vendral WOW Client inside it.";

TEST(InstallLocation, RootFromSelectedFolder) {
    test::InstallerEnv env;
    test::EnvOverride games("VDL_TEST_GAMES", env.tmp / "Games");
    // The last argument removes the variable instead of setting it to an empty value.
    test::EnvOverride unset("VDL_TEST_UNSET", "", true);
    test::writeAll(env.tmp / "Games\\Old WoW\\Wow.exe", "MZ");
    (void)makeDirs(env.tmp / "Games\\Folder\\Wow.exe");  // a folder is not a client
    struct Case {
        std::string in, want;
    };
    // The client folder name is added unless the path already ends in it, in any letter case, or
    // the folder holds a Wow.exe file. Dots are resolved before that check: `D:/Games/Vendral WOW
    // Client/..` becomes D:\Games and then gets the name again. Dollar variables expand, an unset
    // one to nothing, while the percent form stays literal.
    const Case cases[] = {
        {"D:/Games", "D:\\Games\\Vendral WOW Client"},
        {"D:/", "D:\\Vendral WOW Client"},
        {"  D:\\Games\\  ", "D:\\Games\\Vendral WOW Client"},
        {"D:/Games/vendral wow CLIENT", "D:\\Games\\vendral wow CLIENT"},
        {"D:/Games/Vendral WOW Client/..", "D:\\Games\\Vendral WOW Client"},
        {"$VDL_TEST_GAMES/Old WoW", env.tmp / "Games\\Old WoW"},
        {"${VDL_TEST_GAMES}\\Folder", env.tmp / "Games\\Folder\\Vendral WOW Client"},
        {"%VDL_TEST_GAMES%\\x", "%VDL_TEST_GAMES%\\x\\Vendral WOW Client"},
        {"C:\\$VDL_TEST_UNSET\\x", "C:\\x\\Vendral WOW Client"},
    };
    for (const auto& c : cases) EXPECT_EQ(installRootFromSelectedFolder(c.in), c.want) << c.in;
}

// The question repeats, the picker reopening at the last pick, until Yes or a cancelled picker.
TEST(InstallLocation, AsksUntilYesOrCancel) {
    test::InstallerEnv env;
    test::MessageCounter owner;
    {
        std::lock_guard lock(cfgLock);
        // The first picker is expected to open at the parent of this path, the Desktop folder.
        cfg.ClientInstallPath = env.tmp / "Home\\Desktop\\Vendral WOW Client";
    }
    test::BoxWatcher boxes(IDNO);
    std::vector<std::string> starts;
    // The first pick is a plain parent folder, the second already carries the client folder name,
    // and the empty one stands for a cancelled picker.
    const std::vector<std::string> picks = {env.tmp / "A", env.tmp / "B\\Vendral WOW Client", ""};
    auto picker = [&](HWND o, const std::string& title, const std::string& start) {
        EXPECT_EQ(o, owner.hwnd);
        EXPECT_EQ(title, kPickerTitle);
        starts.push_back(start);
        // Switches the answer during the second pick, before its question appears: the first
        // question gets No and the second gets Yes.
        if (starts.size() == 2) boxes.setAnswer(IDYES);
        // The number of recorded starts doubles as the call counter, so the first call, having
        // pushed one entry, returns picks[0].
        return picks[starts.size() - 1];
    };
    auto [root, ok] = chooseClientInstallRoot(owner.hwnd, picker);
    EXPECT_TRUE(ok);
    EXPECT_EQ(root, env.tmp / "B\\Vendral WOW Client");
    EXPECT_EQ(starts, (std::vector<std::string>{env.tmp / "Home\\Desktop", env.tmp / "A"}));
    auto seen = boxes.boxes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Choose Vendral Install Location");
    // The slash operator binds tighter than plus, so the path is joined first and the texts are
    // added around it.
    EXPECT_EQ(seen[0].text, "Vendral will install to:\n\n" + env.tmp / "A\\Vendral WOW Client" + "\n\nUse this location?");
    EXPECT_TRUE(seen[0].hasYesNo);
    EXPECT_EQ(seen[0].owner, owner.hwnd);
    EXPECT_EQ(seen[1].text, "Vendral will install to:\n\n" + root + "\n\nUse this location?");

    starts.clear();
    // Two dummy entries make the next call push a third, which selects picks[2], the empty one.
    // They also keep the size from being 2 inside the picker, so the answer is not touched again.
    starts.push_back("");  // the next pick is the cancelled one
    starts.push_back("");
    auto [none, picked] = chooseClientInstallRoot(owner.hwnd, picker);
    EXPECT_FALSE(picked);
    EXPECT_EQ(none, "");
    // Still the two boxes from before: a cancelled picker ends the choice without a question.
    EXPECT_EQ(boxes.boxes().size(), 2u);
}

// A new install under Program Files is refused with a box that says why and
// proposes a folder; the picker reopens there. A client already there is used.
TEST(InstallLocation, ProgramFilesIsRefusedForANewInstall) {
    test::InstallerEnv env;
    test::MessageCounter owner;
    const std::string programFiles = env.tmp / "Program Files";
    // Points Program Files into the temp folder, so the rule is tested without touching the real
    // one.
    test::EnvOverride pf("ProgramFiles", programFiles);
    // The drive feeds the proposed folder, which is why the expected texts below name
    // Q:\Games\Vendral.
    test::EnvOverride drive("SystemDrive", "Q:");
    {
        std::lock_guard lock(cfgLock);
        cfg.ClientInstallPath = programFiles + "\\Vendral WOW Client";
    }
    test::writeAll(programFiles + "\\Old WoW\\Wow.exe", "MZ");
    test::BoxWatcher boxes(IDYES);
    std::vector<std::string> starts;
    const std::vector<std::string> picks = {programFiles + "\\Games", env.tmp / "Games"};
    auto picker = [&](HWND, const std::string&, const std::string& start) {
        starts.push_back(start);
        // The first pick lies under Program Files and is refused; the second lies outside and is
        // accepted with Yes.
        return picks[starts.size() - 1];
    };
    auto [root, ok] = chooseClientInstallRoot(owner.hwnd, picker);
    EXPECT_TRUE(ok);
    EXPECT_EQ(root, env.tmp / "Games\\Vendral WOW Client");
    // Both starts are the proposed folder: the first because the configured path is itself under
    // Program Files, the second because the pick was refused.
    EXPECT_EQ(starts, (std::vector<std::string>{"Q:\\Games\\Vendral", "Q:\\Games\\Vendral"}));
    auto seen = boxes.boxes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Vendral cannot be installed to:\n\n" + programFiles +
                                "\\Games\\Vendral WOW Client\n\nWindows does not let the game change its own files "
                                "under Program Files: its settings and the realmlist would not stay where the launcher "
                                "writes them.\n\nChoose a folder outside Program Files, such as Q:\\Games\\Vendral or a "
                                "games folder of your own.");
    EXPECT_EQ(seen[0].title, "Choose Vendral Install Location");
    // The refusal offers no Yes or No, so it cannot be overridden from the box.
    EXPECT_FALSE(seen[0].hasYesNo);
    EXPECT_EQ(seen[1].text, "Vendral will install to:\n\n" + root + "\n\nUse this location?");

    // An existing client under Program Files is the player's choice: it is kept.
    starts.clear();
    // Returns a folder under Program Files that holds Wow.exe. The loop must accept it at once, as
    // this picker would give the same answer each time.
    auto [existing, used] = chooseClientInstallRoot(owner.hwnd, [&](HWND, const std::string&, const std::string&) {
        return programFiles + "\\Old WoW";
    });
    EXPECT_TRUE(used);
    EXPECT_EQ(existing, programFiles + "\\Old WoW");
}

// The requests and jobs, with a real main window that owns their boxes.
struct Jobs : ::testing::Test {
    // Must stay the first member: `root` is built from its temp folder, and being destroyed last
    // it keeps that folder alive until the server and window are gone.
    test::InstallerEnv env;
    test::MessageCounter window;
    test::HttpServer srv;
    std::vector<test::ClientFile> files = test::generateClient(10, 300000);
    std::string root = env.tmp / "Games\\Vendral WOW Client";

    // Leaves ClientInstallPathChosen at its default, so an install request asks for a folder
    // unless the test sets the flag first.
    void SetUp() override {
        mainHWND = window.hwnd;
        ASSERT_TRUE(srv.start());
        std::string manifest = test::serveClient(srv, files);
        std::lock_guard lock(cfgLock);
        cfg.ClientManifestURL = manifest;
        cfg.ClientInstallPath = root;
    }
    void TearDown() override {
        // The hook set by a test captures that test's locals by reference, so it must not survive
        // the test body.
        clientSyncClaimedHook = nullptr;
        // Lets a job that is still running finish before the fixture members it uses are
        // destroyed. Pumping matters here, because a job may need the window to answer messages
        // before it can end.
        pumpUntil([] { return !busy(); });
    }
    // Pumps the window on this thread between checks, where a plain sleep would leave its messages
    // unhandled. The limit counts sleeps only, so 30000 means 3000 rounds and a somewhat longer
    // real time.
    bool pumpUntil(const std::function<bool()>& done, int ms = 30000) {
        for (int waited = 0; waited < ms; waited += 10) {
            window.pump();
            if (done()) return true;
            Sleep(10);
        }
        return false;
    }
    // Waits for `n` boxes and for the job that showed the last one to end.
    std::vector<test::SeenBox> boxesAfter(test::BoxWatcher& w, size_t n) {
        // With `n` 0 this is true at once. It is an EXPECT because the fatal ASSERT macros cannot
        // be used in a function that returns a value.
        EXPECT_TRUE(pumpUntil([&] { return w.boxes().size() >= n; })) << actionText();
        // The condition is never true, so this pumps for the full 200 ms. Besides letting the job
        // end, it gives an unwanted extra box time to show up and be counted.
        pumpUntil([] { return false; }, 200);
        return w.boxes();
    }
};

TEST_F(Jobs, BusyRequestsDoNothing) {
    // Round 0 sets only the update flag and round 1 only the client flag, so each one is shown to
    // block both requests by itself.
    for (int which = 0; which < 2; ++which) {
        {
            std::unique_lock lock(state.RWMutex);
            state.updateBusy = which == 0;
            state.clientBusy = which == 1;
        }
        test::BoxWatcher boxes;
        runFullClientInstallAsync();
        runFullClientRepairAsync();
        EXPECT_TRUE(boxesAfter(boxes, 0).empty());
        EXPECT_EQ(actionText(), "Ready to launch.");
        EXPECT_EQ(srv.requests().size(), 0u);
    }
    std::unique_lock lock(state.RWMutex);
    // Without this reset TearDown would see a busy client and wait its full 30 seconds.
    state.updateBusy = state.clientBusy = false;
}

TEST_F(Jobs, InstallWithAChosenLocationDownloadsAndReports) {
    {
        std::lock_guard lock(cfgLock);
        // Marks the location as already chosen, so the request goes straight to the download and
        // the result is the one box expected.
        cfg.ClientInstallPathChosen = true;
    }
    std::vector<test::SeenBox> seen;
    {
        // The inner scope ends this watcher before the repair below starts its own, so each
        // records its own boxes.
        test::BoxWatcher boxes;
        runFullClientInstallAsync();
        seen = boxesAfter(boxes, 1);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Vendral Client Downloader");
    EXPECT_EQ(seen[0].text, "The Vendral client is installed and verified.\n\nYou can now launch the game.");
    EXPECT_EQ(seen[0].owner, window.hwnd);
    // The version at the end is the default that manifestJson writes when none is passed.
    EXPECT_EQ(actionText(), "Full Vendral client installed - 3.3.5a-test.");
    EXPECT_TRUE(fileExists(path::join({root, "Wow.exe"})));
    EXPECT_FALSE(busy());

    // Repair: confirmed, then verified without downloads.
    {
        test::BoxWatcher repair(IDYES);
        runFullClientRepairAsync();
        // Two boxes are expected, the confirmation and then the result. The wait must cover both,
        // since the job starts only after the first is answered.
        seen = boxesAfter(repair, 2);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Repair Vendral Client");
    EXPECT_TRUE(seen[0].hasYesNo);
    EXPECT_EQ(seen[0].text,
              "Verify the entire Vendral client against the full manifest?\n\nMissing, corrupt, or modified "
              "Vendral-managed files will be restored. Extra files and custom addons that are not in the manifest "
              "will NOT be deleted.\n\nThe verification can take a while because it hashes the full client.");
    EXPECT_EQ(seen[1].title, "Vendral Client Repair");
    EXPECT_EQ(seen[1].text,
              "Client verification and repair are complete.\n\nMissing or corrupt manifest files were restored. "
              "Extra files, player addons, WTF settings, screenshots, and other files not managed by the Vendral "
              "manifest were left untouched.");
    EXPECT_EQ(seen[1].owner, window.hwnd);
    // The files just installed match the manifest hashes, so the status reports that nothing had
    // to be repaired.
    EXPECT_EQ(actionText(), "Client verified - no repairs were needed.");

    // Answering No starts nothing.
    size_t requests = srv.requests().size();
    test::BoxWatcher no(IDNO);
    runFullClientRepairAsync();
    // The question is the one box: after No there is no result to report.
    EXPECT_EQ(boxesAfter(no, 1).size(), 1u);
    // Compared with the count taken before, not with zero, because the install above has already
    // made requests.
    EXPECT_EQ(srv.requests().size(), requests);
    EXPECT_EQ(actionText(), "Client verified - no repairs were needed.");
}

TEST_F(Jobs, FailuresShowTheErrorBetweenTheFixedParagraphs) {
    {
        std::lock_guard lock(cfgLock);
        cfg.ClientInstallPathChosen = true;
        // No handler is registered for this path, so the server answers 404 and the job fails at
        // its first step, before any client file is fetched.
        cfg.ClientManifestURL = srv.url("/missing.json");
    }
    std::vector<test::SeenBox> seen;
    {
        test::BoxWatcher boxes;
        runFullClientInstallAsync();
        seen = boxesAfter(boxes, 1);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Vendral Client Downloader");
    EXPECT_EQ(seen[0].text,
              "The full client could not be installed.\n\nclient manifest server returned 404 Not Found\n\nAny "
              "completed or partial downloads were kept so the next attempt can resume.");
    EXPECT_EQ(actionText(), "Client download stopped. Partial files were kept for resume.");

    // Repair stops with a warning when it finds no client. This two-byte file is enough to get
    // past that check and on to the manifest request.
    test::writeAll(path::join({root, "Wow.exe"}), "MZ");
    test::BoxWatcher repair(IDYES);
    runFullClientRepairAsync();
    // The first box is the confirmation, so the error is the second.
    seen = boxesAfter(repair, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].title, "Vendral Client Repair");
    EXPECT_EQ(seen[1].text,
              "The client could not be repaired.\n\nclient manifest server returned 404 Not Found\n\nExtra files and "
              "player addons were not deleted. Any partial downloads were kept for the next attempt.");
    EXPECT_EQ(actionText(), "Client repair stopped. Any partial downloads were kept for resume.");
}

// A pause or a cancel by the player is no failure: no box, the paused work is
// named for Resume, and a cancel says what was kept.
TEST_F(Jobs, PauseAndCancelShowNoBox) {
    // `paused` is the name that must be left for Resume: the kind of job after a pause, and empty
    // after a cancel.
    struct Case {
        bool repair;
        Error err;
        const char* paused;
        const char* text;
    } cases[] = {
        {false, errClientPaused, "install", kPausedText},
        {true, errClientPaused, "repair", kPausedText},
        {false, errClientCancelled, "", "Client download stopped. Partial files were kept for resume."},
        {true, errClientCancelled, "", "Client repair stopped. Any partial downloads were kept for resume."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            std::unique_lock lock(state.RWMutex);
            // Cleared for each case, because the rows share the state: the second leaves "repair"
            // behind, and the third expects an empty name.
            state.clientPaused.clear();
            state.workFailed = false;
        }
        test::BoxWatcher boxes;
        // Kept for comparison, since the counter lives in the global state and need not start at
        // zero.
        const uint32_t outcomes = state.workOutcomes;
        // Stands in for the real synchronisation and returns the error at once, so what is tested
        // is how the job handles that result.
        auto sync = [&] { return c.err; };
        c.repair ? runClientRepairJob(sync) : runClientInstallJob(sync);
        EXPECT_TRUE(boxesAfter(boxes, 0).empty());
        EXPECT_EQ(actionText(), c.text);
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.clientPaused, c.paused);
        EXPECT_EQ(state.workOutcomes, outcomes) << "nothing to flash the taskbar button for";
        EXPECT_FALSE(state.workFailed);
    }
}

TEST_F(Jobs, RepairWithoutAClientWarns) {
    test::BoxWatcher boxes;
    // The fixture sets an install path but writes no files there, so there is nothing to repair.
    // The warning comes before the confirmation and before any request to the server.
    runFullClientRepairAsync();
    auto seen = boxesAfter(boxes, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Repair Client");
    EXPECT_EQ(seen[0].text,
              "No installed Vendral client was found to repair.\n\nUse Install Game Client first, or select your "
              "existing Wow.exe in Settings.");
    EXPECT_EQ(seen[0].owner, window.hwnd);
    EXPECT_EQ(srv.requests().size(), 0u);
}

// An unexpected failure inside the synchronisation: logged, reported, and the launcher is not left busy.
TEST_F(Jobs, UnexpectedFailureIsLoggedAndReleasesTheClaim) {
    struct Case {
        // Takes the synchronisation as a parameter, so each row pairs a job with the real function
        // it normally runs.
        std::function<void(const std::function<Error()>&)> job;
        std::function<Error()> sync;
        std::string context, action, text, title;
    };
    test::writeAll(path::join({root, "Wow.exe"}), "MZ");
    {
        std::lock_guard lock(cfgLock);
        cfg.WowPath = path::join({root, "Wow.exe"});
    }
    const Case cases[] = {
        {runClientInstallJob, installFullClient, "full client download", "Client download encountered an internal error.",
         "The client downloader hit an internal error instead of closing.\n\nDiagnostic log:\n",
         "Vendral Client Downloader"},
        {runClientRepairJob, repairFullClient, "full client repair", "Client repair encountered an internal error.",
         "Client repair hit an internal error instead of closing.\n\nDiagnostic log:\n", "Vendral Client Repair"},
    };
    // The log sits below the overridden LOCALAPPDATA, so the test reads its own file and not that
    // of an installed launcher.
    const std::string log = env.tmp / "LocalAppData\\Vendral\\Updater\\logs\\updater-crash.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        bool claimedWhenThrown = false;
        // Runs inside the synchronisation and throws a C++ exception, not a returned Error, which
        // takes the job down its internal-error path.
        clientSyncClaimedHook = [&] {
            claimedWhenThrown = busy();
            throw std::runtime_error("disk controller on fire");
        };
        test::BoxWatcher boxes;
        c.job(c.sync);  // on this thread: returns after the box is answered
        auto seen = boxes.boxes();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, c.title);
        // The box text ends with the full log path, so the player can find the file.
        EXPECT_EQ(seen[0].text, c.text + log);
        EXPECT_EQ(seen[0].owner, window.hwnd);
        EXPECT_EQ(actionText(), c.action);
        // Proves the claim was held at the moment of the throw. Without this, the next check would
        // also pass if the claim had never been taken.
        EXPECT_TRUE(claimedWhenThrown);
        EXPECT_FALSE(busy());
        std::string written = test::readAll(log);
        // The context names the job that failed, which ties the log entry to this row.
        EXPECT_NE(written.find("Context: " + c.context), std::string::npos) << written;
        EXPECT_NE(written.find("disk controller on fire"), std::string::npos) << written;
    }
}

// The real folder browser: cancelled, and confirmed on a folder that holds a client.
TEST_F(Jobs, InstallRequestAsksForTheLocation) {
    // The box watcher answers the old browser; the end-to-end tests drive the new picker.
    struct ClassicBrowser {
        // Switches a global for the length of the test; the destructor sets it back to true even
        // when an ASSERT leaves early.
        ClassicBrowser() { folderPickerItemDialog = false; }
        ~ClassicBrowser() { folderPickerItemDialog = true; }
    } classic;
    {
        test::BoxWatcher cancel(IDCANCEL);
        runFullClientInstallAsync();
        // Checked right after the call without pumping: the folder question is settled before the
        // request returns.
        EXPECT_EQ(actionText(), "Client installation canceled.");
        EXPECT_FALSE(cfgSnapshot().ClientInstallPathChosen);
        // A cancelled choice must not leave a settings file behind.
        EXPECT_FALSE(pathExists(configPath));
    }
    // The browser opens at the parent of the default root, which holds a client.
    const std::string games = env.tmp / "Games";
    // Turns the parent folder into an existing client. Confirming the browser there yields that
    // folder itself, without the client folder name added.
    test::writeAll(path::join({games, "Wow.exe"}), "MZ");
    {
        // A settings file that cannot be written (and no roaming folder to move it to):
        // the error box, no job, the new values kept in memory.
        test::EnvOverride noRoaming("APPDATA", "", true);
        const std::string saved = configPath;
        // Names an existing folder as the settings file, so writing it fails.
        configPath = env.tmp / "Games";
        test::BoxWatcher yes(IDYES);
        runFullClientInstallAsync();
        auto seen = yes.boxes();
        configPath = saved;
        // The boxes are the folder browser, the question about the location and then the save
        // error.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].title, "Vendral Client Installer");
        EXPECT_TRUE(startsWith(seen[2].text, "The selected install location could not be saved.\n\n")) << seen[2].text;
        // The text must go on past the fixed paragraph, which shows that a reason is given without
        // pinning its wording.
        EXPECT_GT(seen[2].text.size(), std::string("The selected install location could not be saved.\n\n").size());
        EXPECT_EQ(seen[2].owner, window.hwnd);
        EXPECT_TRUE(cfgSnapshot().ClientInstallPathChosen);
        EXPECT_EQ(cfgSnapshot().ClientInstallPath, games);
        EXPECT_EQ(actionText(), "Client installation canceled.");
        std::lock_guard lock(cfgLock);
        // Undoes the choice kept in memory. With the flag still true the next request would not
        // ask for a folder, and the restored path makes the browser open at the parent folder
        // again.
        cfg.ClientInstallPathChosen = false;
        cfg.ClientInstallPath = root;
        cfg.WowPath = "";
    }
    test::BoxWatcher yes(IDYES);
    runFullClientInstallAsync();
    auto seen = yes.boxes();
    ASSERT_GE(seen.size(), 3u);
    // Index 1, because the watcher counts the folder browser as the first box.
    EXPECT_EQ(seen[1].text, "Vendral will install to:\n\n" + games + "\n\nUse this location?");
    EXPECT_EQ(seen[2].title, "Existing Client Found");
    EXPECT_EQ(seen[2].text,
              "Existing World of Warcraft client detected.\n\nThe launcher will use this installation as-is. It will "
              "NOT reinstall the full client.\n\nUse Repair Client only when you intentionally want a full manifest "
              "verification.");
    EXPECT_EQ(actionText(), "Existing World of Warcraft client found. Ready to launch.");
    Config c = cfgSnapshot();
    EXPECT_TRUE(c.ClientInstallPathChosen);
    EXPECT_EQ(c.ClientInstallPath, games);
    // Finding the client also records its executable, which was cleared above, so the value must
    // come from this run.
    EXPECT_EQ(c.WowPath, path::join({games, "Wow.exe"}));
    // Reads the file back from disk, since the values in memory are kept even when saving fails,
    // as the first attempt showed.
    auto [saved, err] = decodeConfig(test::readAll(configPath));
    ASSERT_FALSE(err);
    EXPECT_EQ(saved.ClientInstallPath, games);
    EXPECT_TRUE(saved.ClientInstallPathChosen);
    EXPECT_EQ(srv.requests().size(), 0u) << "nothing is downloaded";
}

}  // namespace
}  // namespace vdl
