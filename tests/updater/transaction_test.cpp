// The staged update transaction against the in-process server and a real nginx.
#include <cstdio>
#include <random>
#include <regex>

#include "delta/blocks.h"
#include "delta/chunks.h"
#include "net/http.h"
#include "platform/timefmt.h"
#include "tests/support/boxwatcher.h"
#include "tests/updater/updatetest.h"
#include "updater/chunked.h"
#include "updater/files.h"
#include "updater/manifest.h"
#include "updater/version_record.h"

namespace vdl {
namespace {

using test::Served;
using test::ServedRequest;

struct Transaction : test::UpdateFixture {};

// Opens `p` the way the running game keeps an archive open: others may read it,
// but not write, rename or delete it.
HANDLE holdAsTheGame(const std::string& p) {
    return CreateFileW(winPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Whether a hold on `p` refuses both a writer and a rename or delete, so that a
// test's held file really stands in the update's way.
bool heldAgainstChange(const std::string& p) {
    for (DWORD access : {DWORD(GENERIC_WRITE), DWORD(DELETE)}) {
        HANDLE h = CreateFileW(winPath(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return false;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
    }
    return true;
}

TEST_F(Transaction, UpToDateTouchesNothing) {
    test::writeAll(client("Data\\patch-v.mpq"), "patch v");
    test::writeAll(client("realmlist-note.txt"), "note");
    test::writeAll(client("Cache\\WDB\\x.wdb"), "cache");
    std::string upper = toLowerAscii(sha("note"));
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    serve("3.3.5a-r7", {{"Data/patch-v.mpq", "patch v"}, {"realmlist-note.txt", "note", upper}},
          {"Data/gone.mpq", "never-there.txt"}, true);

    test::MessageCounter window;
    mainHWND = window.hwnd;
    for (bool show : {false, true}) {
        SCOPED_TRACE(show);
        test::BoxWatcher boxes;
        Error err;
        test::runOnTask(window, [&] { err = checkAndApplyUpdates(wow, show); });
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(action(), "Client is up to date - 3.3.5a-r7.");
        EXPECT_FALSE(updateBusy());
        if (show) {
            ASSERT_TRUE(boxes.waitFor(1));
            auto seen = boxes.boxes();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].title, "Vendral Updater");
            EXPECT_EQ(seen[0].text, "Your Vendral client is up to date.\n\nVersion: 3.3.5a-r7");
            EXPECT_EQ(seen[0].owner, window.hwnd);
        } else {
            EXPECT_TRUE(boxes.boxes().empty());
        }
    }
    // Repaints were posted to the main window.
    EXPECT_GT(window.count(kRepaintMessage), 0);
    // Nothing downloaded or written: no run folder, no record, the cache kept despite clearCache.
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(pathExists(client(kClientVersionRecordName)));
    EXPECT_TRUE(fileExists(client("Cache\\WDB\\x.wdb")));
}

TEST_F(Transaction, PlanningErrorsComeBeforeAnyDownload) {
    test::writeAll(client("Data\\current.mpq"), "current");
    const std::string port = std::to_string(server.port);
    struct Case {
        const char* name;
        Served bad;
        std::vector<std::string> deletes;
        std::string want;
    } cases[] = {
        {"other port", {"Data/x.mpq", "x", "", -1, "http://127.0.0.1:1/x"}, {},
         "update file host must match manifest host: http://127.0.0.1:1/x"},
        {"no port", {"Data/x.mpq", "x", "", -1, "http://127.0.0.1/x"}, {},
         "update file host must match manifest host: http://127.0.0.1/x"},
        {"other host", {"Data/x.mpq", "x", "", -1, "http://127.0.0.2:" + port + "/x"}, {},
         "update file host must match manifest host: http://127.0.0.2:" + port + "/x"},
        {"relative", {"Data/x.mpq", "x", "", -1, "/files/x"}, {},
         "update file host must match manifest host: /files/x"},
        {"unparsable", {"Data/x.mpq", "x", "", -1, "http://127.0.0.1:" + port + "/%zz"}, {},
         "update file host must match manifest host: http://127.0.0.1:" + port + "/%zz"},
        {"path", {"Data/../../x.mpq", "x"}, {}, "update path traversal rejected"},
        {"pitfall", {"Data/patch.mpq.", "x"}, {},
         "unsafe Windows file name rejected: Data\\patch.mpq. (name ending in a dot or space: \"patch.mpq.\")"},
        {"short digest", {"Data/x.mpq", "x", "abc123"}, {}, "invalid SHA-256 for Data\\x.mpq"},
        {"not hex", {"Data/x.mpq", "x", std::string(63, 'a') + "g"}, {}, "invalid SHA-256 for Data\\x.mpq"},
        {"delete path", {"Data/x.mpq", "x"}, {"C:/Windows/win.ini"}, "absolute update paths are not allowed"},
        {"delete exe", {"Data/x.mpq", "x"}, {"Data/old.dll"}, "executable/script update rejected: Data\\old.dll"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current file comes first: the check fails even though it needs no download.
        serve("9", {{"Data/current.mpq", "current"}, c.bad}, c.deletes);
        EXPECT_EQ(checkAndApplyUpdates(wow, false).text(), c.want);
        EXPECT_FALSE(updateBusy());
    }
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(pathExists(client("Data\\x.mpq")));
}

TEST_F(Transaction, ThirdOfFiveDownloadsMissing) {
    test::writeAll(client("Data\\b.mpq"), "old b");
    serve("2", {{"Data/a.mpq", "new a"},
                {"Data/b.mpq", "new b"},
                {"Data/c.mpq", "new c"},
                {"Data/d.mpq", "new d"},
                {"Interface/e.txt", "new e"}});
    server.on("/files/2", test::serveStatus(404));
    EXPECT_EQ(checkAndApplyUpdates(wow, false).text(), "Data\\c.mpq: download returned 404 Not Found");
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{"/files/0", "/files/1", "/files/2"}));
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
    for (const char* never : {"Data\\a.mpq", "Data\\c.mpq", "Data\\d.mpq", "Interface\\e.txt"})
        EXPECT_FALSE(pathExists(client(never))) << never;
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(updateBusy());
    EXPECT_EQ(action(), "Downloading update 3 of 5: Data\\c.mpq");
}

// A cancel during the downloads stops before the next file and leaves the
// client as it was, with its own error; the next update is not cancelled by it.
TEST_F(Transaction, ACancelledUpdateLeavesTheClientAsItWas) {
    test::writeAll(client("Data\\b.mpq"), "old b");
    serve("2", {{"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}, {"Data/c.mpq", "new c"}});
    server.on("/files/1", [](test::HttpExchange& ex) {
        cancelUpdate();  // while the second file downloads
        ex.respond(200, "new b");
    });
    Error err = checkAndApplyUpdates(wow, false);
    EXPECT_TRUE(errorIs(err, errUpdateCancelled)) << err.text();
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{"/files/0", "/files/1"}));
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
    for (const char* never : {"Data\\a.mpq", "Data\\c.mpq"}) EXPECT_FALSE(pathExists(client(never))) << never;
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(updateBusy());

    server.on("/files/1", test::serveBody("new b"));
    err = checkAndApplyUpdates(wow, false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "new b");
}

TEST_F(Transaction, StagingRejectsBadContent) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    struct Case {
        const char* name;
        Served f;
        std::string want;
    } cases[] = {
        {"digest", {"Data/a.mpq", "evil", sha("good")}, "SHA-256 verification failed for Data\\a.mpq"},
        {"size", {"Data/a.mpq", "good", "", 5}, "Data\\a.mpq: download size mismatch: got 4 expected 5"},
        // Size 0 is an empty file, not "any length" (no size given at all still is).
        {"size-0", {"Data/a.mpq", "good", "", 0}, "Data\\a.mpq: download size mismatch: got 4 expected 0"},
        {"scheme", {"Data/a.mpq", "good", "", -1, "ftp://127.0.0.1:" + std::to_string(server.port) + "/a"},
         "Data\\a.mpq: updater URLs must begin with http:// or https://"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("2", {c.f});
        EXPECT_EQ(checkAndApplyUpdates(wow, false).text(), c.want);
        EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a");
        EXPECT_TRUE(runFolders().empty());
    }
}

TEST_F(Transaction, HeldFileRollsBackEverything) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    test::writeAll(client("Data\\b.mpq"), "old b");
    test::writeAll(client("Data\\c.mpq"), "old c");
    test::writeAll(client("old.txt"), "old");
    serve("5", {{"Data/new.mpq", "brand new"}, {"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}, {"Data/c.mpq", "new c"}},
          {"old.txt"});
    // The game holds b open without sharing write access.
    HANDLE held = holdAsTheGame(client("Data\\b.mpq"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(heldAgainstChange(client("Data\\b.mpq")));
    Error err = checkAndApplyUpdates(wow, false);
    CloseHandle(held);
    EXPECT_EQ(err.text().rfind("could not install Data\\b.mpq; close World of Warcraft and retry: ", 0), 0u)
        << err.text();
    EXPECT_TRUE(err.cause());
    EXPECT_FALSE(pathExists(client("Data\\new.mpq")));  // added, then removed again
    EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a");  // restored from its backup
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
    EXPECT_EQ(test::readAll(client("Data\\c.mpq")), "old c");
    EXPECT_EQ(test::readAll(client("old.txt")), "old");
    EXPECT_FALSE(pathExists(client(kClientVersionRecordName)));
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(updateBusy());
}

// The rollback cannot put a.mpq back (the game took hold of it meanwhile): the run
// folder with its journal and the originals stays, the error names it, and the
// next client operation, once the game is closed, undoes the update from it.
TEST_F(Transaction, AnUndoThatFailsKeepsTheOriginalsForTheNextStart) {
    test::writeAll(client("Data\\a.mpq"), "old a");
    test::writeAll(client("Data\\b.mpq"), "old b");
    serve("5", {{"Data/new.mpq", "brand new"}, {"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}});
    static HANDLE heldA, heldB;
    static std::string pathA;
    static int applied;
    pathA = client("Data\\a.mpq");
    applied = 0;
    heldA = INVALID_HANDLE_VALUE;
    heldB = holdAsTheGame(client("Data\\b.mpq"));
    ASSERT_NE(heldB, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(heldAgainstChange(client("Data\\b.mpq")));
    updateTestHook = [](std::string_view point) {
        if (point == "apply" && ++applied == 3)  // a.mpq replaced, b.mpq next
            heldA = holdAsTheGame(pathA);
    };
    Error err = checkAndApplyUpdates(wow, false);
    updateTestHook = nullptr;
    CloseHandle(heldB);
    ASSERT_NE(heldA, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(heldAgainstChange(pathA));
    ASSERT_EQ(runFolders().size(), 1u);
    const std::string run = path::join({updaterWorkBase(), runFolders()[0]});
    EXPECT_EQ(err.text().rfind("could not install Data\\b.mpq; close World of Warcraft and retry: ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("; the update could not be undone, and the original files are kept in " + run +
                              ": could not restore Data\\a.mpq: "),
              std::string::npos)
        << err.text();
    EXPECT_FALSE(pathExists(client("Data\\new.mpq")));
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
    EXPECT_EQ(test::readAll(path::join({run, "backup", "Data", "a.mpq"})), "old a");
    EXPECT_TRUE(fileExists(path::join({run, "journal.json"})));
    EXPECT_FALSE(updateBusy());

    CloseHandle(heldA);
    serve("5", {});  // the next check finds nothing to do, once the client is whole again
    ASSERT_FALSE(checkAndApplyUpdates(wow, false));
    EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a");
    EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(Transaction, PathListedTwiceStillRollsBackToTheOriginal) {
    test::writeAll(client("Data\\a.mpq"), "original a");
    test::writeAll(client("Data\\held.mpq"), "held");
    serve("6", {{"Data/a.mpq", "first a"}, {"data/A.MPQ", "second a"}, {"Data/held.mpq", "new held"}});
    HANDLE held = holdAsTheGame(client("Data\\held.mpq"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(heldAgainstChange(client("Data\\held.mpq")));
    Error err = checkAndApplyUpdates(wow, false);
    CloseHandle(held);
    EXPECT_EQ(err.text().rfind("could not install Data\\held.mpq", 0), 0u) << err.text();
    EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "original a");
    EXPECT_TRUE(runFolders().empty());
}

TEST_F(Transaction, DeletionsOnly) {
    test::writeAll(client("Data\\old.mpq"), "x");
    test::writeAll(client("old.txt"), "y");
    test::writeAll(client("Interface\\AddOns\\Mine\\Mine.toc"), "player's own");
    serve("2.0", {}, {"Data/old.mpq", "old.txt", "missing.txt"});
    ASSERT_FALSE(checkAndApplyUpdates(wow, false));
    EXPECT_FALSE(pathExists(client("Data\\old.mpq")));
    EXPECT_FALSE(pathExists(client("old.txt")));
    EXPECT_TRUE(fileExists(client("Interface\\AddOns\\Mine\\Mine.toc")));
    EXPECT_TRUE(pathExists(client("Data")));
    EXPECT_EQ(action(), "Update complete - client version 2.0.");
    EXPECT_NE(test::readAll(client(kClientVersionRecordName)).find("\"updatedAt\": \""), std::string::npos);
    EXPECT_TRUE(runFolders().empty());
    EXPECT_FALSE(updateBusy());
}

TEST_F(Transaction, FullUpdateWritesTheRecord) {
    setManifestURL(server.url("/manifest.json?v=1&channel=live"));
    test::writeAll(client("Data\\patch-a.mpq"), "old a");
    test::writeAll(client("Data\\same.mpq"), "same");
    test::writeAll(client("Cache\\WDB\\x.wdb"), "cache");
    std::string big = test::patternBytes(3 << 20);
    serve("3.3.5a <r8> & co", {{"Data/patch-a.mpq", big}, {"Data/same.mpq", "same"},
                               {"vendral-readme.txt", "in the root"}, {"Data/enUS/realmlist.wtf", "set x\r\n", "", test::kNoSize}},
          {}, true);
    Error err = checkAndApplyUpdates(wow, false);
    ASSERT_FALSE(err) << err.text();
    // What the player saw while the manifest and each file downloaded.
    EXPECT_EQ(seen, (std::vector<std::string>{"Checking for Vendral client updates...",
                                              "Downloading update 1 of 3: Data\\patch-a.mpq",
                                              "Downloading update 2 of 3: vendral-readme.txt",
                                              "Downloading update 3 of 3: Data\\enUS\\realmlist.wtf"}));
    EXPECT_EQ(action(), "Update complete - client version 3.3.5a <r8> & co.");
    EXPECT_EQ(hashFile(client("Data\\patch-a.mpq")).value, sha(big));
    EXPECT_EQ(test::readAll(client("vendral-readme.txt")), "in the root");
    EXPECT_EQ(test::readAll(client("Data\\enUS\\realmlist.wtf")), "set x\r\n");
    EXPECT_FALSE(pathExists(client("Cache")));
    // The probe left no test files behind.
    for (const auto& dir : {root, client("Data")})
        for (const auto& e : readDir(dir).value) EXPECT_FALSE(startsWith(e.name, ".vdl-write-test-")) << e.name;

    std::string record = test::readAll(client(kClientVersionRecordName));
    std::regex layout(
        "\\{\n"
        "  \"manifestUrl\": \"http://127\\.0\\.0\\.1:" + std::to_string(server.port) +
        "/manifest\\.json\\?v=1\\\\u0026channel=live\",\n"
        "  \"updatedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\",\n"
        "  \"version\": \"3\\.3\\.5a \\\\u003cr8\\\\u003e \\\\u0026 co\"\n"
        "\\}");
    EXPECT_TRUE(std::regex_match(record, layout)) << record;
    EXPECT_TRUE(runFolders().empty());

    // Run again: everything matches now.
    ASSERT_FALSE(checkAndApplyUpdates(wow, false));
    EXPECT_EQ(action(), "Client is up to date - 3.3.5a <r8> & co.");
}

TEST_F(Transaction, WriteProbe) {
    // A file where a folder must be: the probe names that folder, keeping the cause.
    test::writeAll(client("Data"), "a file, not a folder");
    std::vector<ManifestFile> needed{{"Data\\x.mpq"}};
    Error err = probeClientWriteAccess(root, needed, {});
    std::string want = "Windows is blocking writes to " + client("Data") +
                       ". Move the WoW client to a writable folder such as C:\\Games\\Vendral and retry: ";
    EXPECT_EQ(err.text().rfind(want, 0), 0u) << err.text();
    EXPECT_TRUE(err.cause());
    EXPECT_EQ(err.text(), want + err.cause().text());

    // A file directly in the root is probed in the root itself.
    std::string blockedRoot = tmp / "not-a-folder";
    test::writeAll(blockedRoot, "x");
    err = probeClientWriteAccess(blockedRoot, {{"readme.txt"}}, {});
    EXPECT_EQ(err.text().rfind("Windows is blocking writes to " + blockedRoot + ". Move", 0), 0u) << err.text();

    // Writable: missing folders are created and stay; no test file remains.
    ASSERT_FALSE(probeClientWriteAccess(root, {{"Interface\\AddOns\\x.lua"}, {"root.txt"}}, {"Fonts\\old.ttf"}));
    for (const auto& dir : {root, client("Interface"), client("Fonts")}) {
        EXPECT_TRUE(pathExists(dir)) << dir;
        for (const auto& e : readDir(dir).value) EXPECT_FALSE(startsWith(e.name, ".vdl-write-test-")) << e.name;
    }
    EXPECT_FALSE(pathExists(client("Interface\\AddOns")));
}

TEST_F(Transaction, BusyFlags) {
    serve("1", {});
    // A transaction holding the flag makes a second one fail without touching it.
    static std::atomic<int> phase;
    phase = 0;
    updateTestHook = [](std::string_view point) {
        if (point != "start") return;
        phase = 1;
        while (phase == 1) Sleep(5);
    };
    Error first;
    std::thread t([&] { first = checkAndApplyUpdates(wow, false); });
    while (phase != 1) Sleep(5);
    EXPECT_EQ(checkAndApplyUpdates(wow, false).text(), "an update check is already running");
    EXPECT_TRUE(updateBusy());
    phase = 2;
    t.join();
    EXPECT_FALSE(first) << first.text();
    EXPECT_FALSE(updateBusy());
    updateTestHook = nullptr;

    // A full-client install or repair in progress.
    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = true;
    }
    EXPECT_EQ(checkAndApplyUpdates(wow, false).text(), "another client operation is already running");
    EXPECT_FALSE(updateBusy());
    {
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = false;
    }
    EXPECT_EQ(checkAndApplyUpdates(" ", false).text(), "Wow.exe is not configured");
    EXPECT_FALSE(updateBusy());
}

TEST_F(Transaction, StaleRunFoldersOfEndedProcessesAreRemoved) {
    // A process that has ended.
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string base = updaterWorkBase();
    std::string dead = format("run-%lu-123", static_cast<unsigned long>(pi.dwProcessId));
    std::string mine = format("run-%u-456", processId());
    for (const std::string& name : {dead, mine, std::string("run-x-1"), std::string("run-1-2-3"),
                                    std::string("run--1"), std::string("logs")})
        test::writeAll(path::join({base, name, "staging", "f.mpq"}), "x");
    test::writeAll(path::join({base, "run-99999999-1"}), "a file, not a folder");

    serve("1", {});
    ASSERT_FALSE(checkAndApplyUpdates(wow, false));
    EXPECT_FALSE(pathExists(path::join({base, dead})));
    for (const std::string& kept : {mine, std::string("run-x-1"), std::string("run-1-2-3"), std::string("run--1"),
                                    std::string("logs"), std::string("run-99999999-1")})
        EXPECT_TRUE(pathExists(path::join({base, kept}))) << kept;
}

// Bytes like an archive's packed blocks.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string chunkIndexOf(const std::string& content) {
    const ChunkSizes sizes = chunkSizes(kChunkAverageBitsDefault);
    return encodeChunkIndex({sizes.averageBits, content.size(), chunkBytes(content, sizes)});
}

// The old archive the client holds and the new one: 40 KiB inserted in the middle.
struct ArchivePair {
    std::string older = randomBytes(3 << 20, 1);
    std::string newer = older.substr(0, 1500000) + randomBytes(40000, 2) + older.substr(1500000);
};

// Bytes of each range the requests for `path` asked for ("bytes=A-B,C-D"), or -1 for a whole GET.
std::vector<int64_t> askedBytes(const std::vector<ServedRequest>& requests, const std::string& path) {
    std::vector<int64_t> out;
    for (const auto& r : requests) {
        if (r.path != path) continue;
        std::string range = r.header("Range");
        if (!startsWith(range, "bytes=")) {
            out.push_back(-1);
            continue;
        }
        for (size_t at = 6; at < range.size();) {
            size_t comma = std::min(range.find(',', at), range.size());
            long long a = 0, b = 0;
            out.push_back(sscanf(range.substr(at, comma - at).c_str(), "%lld-%lld", &a, &b) == 2 ? b - a + 1 : -1);
            at = comma + 1;
        }
    }
    return out;
}

// A client holding an older copy of a file with a chunk index: only the chunks
// it lacks are fetched, in joined ranges, while the action line tells of the
// comparison first; the file is then installed as any other.
TEST_F(Transaction, ChunkIndexFetchesOnlyWhatTheClientLacks) {
    ArchivePair pair;
    std::string flipped = pair.newer;
    flipped[2800000] ^= 1;  // and one byte further on: two ranges
    test::writeAll(client("Data\\patch-c.mpq"), pair.older);
    Served entry{"Data/patch-c.mpq", flipped};
    entry.index = chunkIndexOf(flipped);
    serve("chunked-1", {entry});
    static std::vector<std::string> hookSeen;
    hookSeen.clear();
    chunkedTestHook = [](int64_t) { hookSeen.push_back(action()); };
    Error err = checkAndApplyUpdates(wow, false);
    chunkedTestHook = nullptr;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hashFile(client("Data\\patch-c.mpq")).value, sha(flipped));
    EXPECT_EQ(action(), "Update complete - client version chunked-1.");
    EXPECT_TRUE(runFolders().empty());

    const ChunkSizes sizes = chunkSizes(kChunkAverageBitsDefault);
    ChunkPlan plan = planChunks({sizes.averageBits, flipped.size(), chunkBytes(flipped, sizes)}, chunkBytes(pair.older, sizes));
    ASSERT_EQ(plan.fetches.size(), 2u);
    std::vector<int64_t> asked = askedBytes(server.requests(), "/files/0");
    std::sort(asked.begin(), asked.end());
    std::vector<int64_t> expected;
    for (const auto& r : plan.fetches) expected.push_back(static_cast<int64_t>(r.length));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_LT(plan.fetchBytes, flipped.size() / 8);
    EXPECT_EQ(askedBytes(server.requests(), "/chunks/0"), std::vector<int64_t>{-1});
    ASSERT_FALSE(hookSeen.empty());
    EXPECT_EQ(hookSeen.front(), "Comparing Data\\patch-c.mpq...");
    {
        std::lock_guard lock(seenMu);
        EXPECT_EQ(seen.back(), "Downloading update 1 of 1: Data\\patch-c.mpq");
    }
    // Both ranges went in one request.
    size_t ranged = 0;
    for (const auto& r : server.requests()) ranged += r.path == "/files/0" && !r.header("Range").empty();
    EXPECT_EQ(ranged, 1u);

    // A server that answers several ranges with the first alone is asked for
    // one at a time, and the file is still built from the ranges.
    test::writeAll(client("Data\\patch-c.mpq"), pair.older);
    serve("chunked-2", {entry});
    server.on("/files/0", recorded([&](test::HttpExchange& ex) {
        long long a = 0, b = 0;
        sscanf(ex.request.header("Range").c_str(), "bytes=%lld-%lld", &a, &b);
        ex.respond(206, flipped.substr(a, b - a + 1),
                   {{"Content-Range", format("bytes %lld-%lld/%zu", a, b, flipped.size())}});
    }));
    const size_t mark = server.requests().size();
    err = checkAndApplyUpdates(wow, false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hashFile(client("Data\\patch-c.mpq")).value, sha(flipped));
    std::vector<ServedRequest> later = server.requests();
    later.erase(later.begin(), later.begin() + static_cast<ptrdiff_t>(mark));
    std::vector<std::string> ranges;
    for (const auto& r : later)
        if (r.path == "/files/0") ranges.push_back(r.header("Range"));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_NE(ranges[0].find(','), std::string::npos);
    EXPECT_EQ(ranges[1].find(','), std::string::npos);
    EXPECT_EQ(ranges[2].find(','), std::string::npos);
}

std::string blockFileOf(const std::string& content) {
    BlockSummer summer{kBlockBitsDefault};
    blockFeed(summer, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return encodeBlockFile({kBlockBitsDefault, content.size(), sha256Hex(content.data(), content.size())}, blockFinish(summer));
}

// With a block file beside the index, the chunks that differ are narrowed to
// the blocks the client holds nowhere: three flipped bytes cost three blocks,
// and only the sums under those chunks are read. A block file that lies about
// the file (its sums those of the old one) ends in one whole download.
TEST_F(Transaction, BlockFileNarrowsTheRangesToChangedBlocks) {
    ArchivePair pair;
    std::string changed = pair.older;
    for (size_t at : {300000u, 1700000u, 2900000u}) changed[at] ^= 1;
    std::string lyingBlocks = blockFileOf(pair.older);
    const std::string rightHeader = blockFileOf(changed).substr(0, kBlockFileHeaderSize);
    lyingBlocks.replace(0, kBlockFileHeaderSize, rightHeader);
    struct Case {
        const char* name;
        std::string blocks;
        bool whole;
    } cases[] = {{"a block file", blockFileOf(changed), false}, {"a block file that lies", lyingBlocks, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeAll(client("Data\\patch-b.mpq"), pair.older);
        Served entry{"Data/patch-b.mpq", changed};
        entry.index = chunkIndexOf(changed);
        entry.blocks = c.blocks;
        const std::string version = format("blocks-%d", n++);
        serve(version, {entry});
        const size_t mark = server.requests().size();
        Error err = checkAndApplyUpdates(wow, false);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(hashFile(client("Data\\patch-b.mpq")).value, sha(changed));
        std::vector<ServedRequest> requests = server.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<ptrdiff_t>(mark));
        std::vector<int64_t> asked = askedBytes(requests, "/files/0");
        if (c.whole) {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.back(), -1);
            EXPECT_EQ(std::count(asked.begin(), asked.end(), -1), 1);
            continue;
        }
        // A block across a chunk boundary is fetched only as far as the differing chunk reaches.
        ASSERT_EQ(asked.size(), 3u);
        for (int64_t bytes : asked) EXPECT_TRUE(bytes > 0 && bytes <= 4096) << bytes;
        // The header, then the sums under the three differing chunks (each at most 256 KiB: 64 sums).
        std::vector<int64_t> sums = askedBytes(requests, "/blocks/0");
        ASSERT_GE(sums.size(), 2u);
        EXPECT_EQ(sums.front(), int64_t(kBlockFileHeaderSize));
        int64_t read = 0;
        for (size_t i = 1; i < sums.size(); ++i) read += sums[i];
        EXPECT_LE(read, int64_t(3 * 64 * kBlockRecordSize + 2 * 8192));
    }
}

// Whatever goes wrong on the way by chunks ends in one whole download of the
// file and a right client: an index that is not the one named, one that lies,
// a server that answers a range with the wrong bytes or with the whole file.
TEST_F(Transaction, ChunkFailuresFallBackToOneWholeDownload) {
    ArchivePair pair;
    const std::string goodIndex = chunkIndexOf(pair.newer);
    std::string overlapping = goodIndex;
    overlapping[kChunkIndexHeaderSize + kChunkIndexRecordSize] ^= 1;  // the second chunk's offset
    auto corruptRanges = [&](test::HttpExchange& ex) {
        if (ex.request.header("Range").empty()) return test::serveBody(pair.newer)(ex);
        long long a = 0, b = 0;
        sscanf(ex.request.header("Range").c_str(), "bytes=%lld-%lld", &a, &b);
        std::string body = pair.newer.substr(a, b - a + 1);
        body[body.size() / 2] ^= 0x40;
        ex.respond(206, body, {{"Content-Range", format("bytes %lld-%lld/%zu", a, b, pair.newer.size())}});
    };
    struct Case {
        const char* name;
        std::string index, indexSha;
        test::HttpHandler file;  // null: a server with ranges
        bool rangeAsked;
    };
    const Case cases[] = {
        {"an index other than the one named", goodIndex, sha("another"), nullptr, false},
        {"an index that lies", overlapping, "", nullptr, false},
        {"a range with the wrong bytes", goodIndex, "", corruptRanges, true},
        {"a server that ignores ranges", goodIndex, "", test::serveIgnoringRange(pair.newer), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeAll(client("Data\\patch-c.mpq"), pair.older);
        Served entry{"Data/patch-c.mpq", pair.newer};
        entry.index = c.index;
        entry.indexSha = c.indexSha;
        const std::string version = format("fallback-%d", n++);
        serve(version, {entry});
        if (c.file) server.on("/files/0", recorded(c.file));
        const size_t mark = server.requests().size();
        Error err = checkAndApplyUpdates(wow, false);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(hashFile(client("Data\\patch-c.mpq")).value, sha(pair.newer));
        EXPECT_EQ(action(), "Update complete - client version " + version + ".");
        std::vector<ServedRequest> requests = server.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<ptrdiff_t>(mark));
        std::vector<int64_t> asked = askedBytes(requests, "/files/0");
        // One range at most (the insertion is one), then the whole file once.
        ASSERT_EQ(asked.size(), c.rangeAsked ? 2u : 1u);
        EXPECT_EQ(asked.back(), -1);
        if (c.rangeAsked) {
            EXPECT_GT(asked.front(), 0);
        }
        EXPECT_TRUE(runFolders().empty());
    }
}

// A whole update served by the real nginx, when the test services run it.
TEST_F(Transaction, AgainstNginx) {
    std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || wwwRoot.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    std::string base = "http://127.0.0.1:" + port;
    if (!test::portAnswers(std::atoi(port.c_str())))
        VDL_SKIP_FOR_ENVIRONMENT() << "nginx does not answer on port " << port;
    // Wine sees the Unix folder under Z:.
    std::string www = "Z:" + path::fromSlash(wwwRoot);
    std::string site = format("updater-%u-%lld", processId(), static_cast<long long>(unixNanos()));
    std::string dir = path::join({www, site});
    std::string big = test::patternBytes(5 << 20);
    test::writeAll(path::join({dir, "files", "patch-v.mpq"}), big);
    test::writeAll(path::join({dir, "files", "readme.txt"}), "hello");
    test::writeAll(client("Data\\patch-v.mpq"), "old");
    test::writeAll(client("old.txt"), "old");
    std::string url = base + "/" + site;
    test::writeAll(path::join({dir, "manifest.json"}),
                   "\xEF\xBB\xBF{\"version\": \"nginx-1\", \"files\": [{\"path\": \"Data/patch-v.mpq\", \"url\": \"" +
                       url + "/files/patch-v.mpq\", \"sha256\": \"" + sha(big) + "\", \"size\": " +
                       std::to_string(big.size()) + "}, {\"path\": \"readme.txt\", \"url\": \"" + url +
                       "/files/readme.txt\", \"sha256\": \"" + sha("hello") + "\", \"size\": 5}], \"delete\": "
                       "[\"old.txt\"]}\n");
    setManifestURL(url + "/manifest.json");
    Error err = checkAndApplyUpdates(wow, false);
    (void)removeAll(dir);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hashFile(client("Data\\patch-v.mpq")).value, sha(big));
    EXPECT_EQ(test::readAll(client("readme.txt")), "hello");
    EXPECT_FALSE(pathExists(client("old.txt")));
    EXPECT_EQ(action(), "Update complete - client version nginx-1.");
    EXPECT_TRUE(runFolders().empty());
}

}  // namespace
}  // namespace vdl
