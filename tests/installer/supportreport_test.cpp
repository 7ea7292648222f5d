// The support report: what it holds, what it never holds, and its limits, on a
// client under a virtualised folder with a VirtualStore of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "client/virtualstore.h"
#include "config/config.h"
#include "crypto/sha256.h"
#include "frame/app.h"
#include "installer/supportreport.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/peinfo.h"
#include "tests/installer/installertest.h"
#include "tests/support/testutil.h"
#include "updater/quickcheck.h"
#include "version.h"

namespace vdl {
namespace {

// Wine's own ntdll exports wine_get_version and the Windows one does not, so finding the export
// tells the two apart. GetModuleHandleW adds no reference to the module, so there is nothing to
// release.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Takes t as a FILETIME count, in units of 100 ns. The ASSERT inside leaves only this helper when
// the file can't be opened; the calling test records the failure and goes on.
void setWriteTime(const std::string& p, int64_t t) {
    HANDLE h = CreateFileW(toWide(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
    // The low half comes first: the cast to DWORD drops the upper 32 bits, and the shift is done
    // on an unsigned value. For example, t = 0x100000002 gives {2, 1}.
    FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
}

// The search resumes one character after the last match, not after its end, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SupportReportText, AccountNamesAreRemoved) {
    // The key is matched whatever its case and with either line ending, while accountList, which
    // only begins the same way, gives no name.
    EXPECT_EQ(configAccountNames("SET locale \"enUS\"\r\nSET accountName \"HERO\"\r\nset ACCOUNTNAME \"Second\"\n"
                                 "SET accountList \"x\"\r\nSET realmName \"Vendral\""),
              (std::vector<std::string>{"HERO", "Second"}));
    EXPECT_TRUE(configAccountNames("SET accountName \"\"\r\n").empty());

    // HERO is the start of HEROIC and stands first in the list. Replacing in list order would turn
    // "HEROIC" into the marker followed by "IC"; the case with both names expects two bare
    // markers.
    const std::vector<std::string> names = {"HERO", "HEROIC"};
    const std::string gone = kAccountNameRemoved;
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"SET accountName \"HERO\"\r\n", "SET accountName \"" + gone + "\"\r\n"},
        // Config.wtf's value goes whoever's it is.
        {"SET accountName \"OTHER\"\r\nSET gxWindow \"1\"", "SET accountName \"" + gone + "\"\r\nSET gxWindow \"1\""},
        {"SET accountName \"\"", "SET accountName \"\""},
        {"WTF\\Account\\hero\\SavedVariables", "WTF\\Account\\" + gone + "\\SavedVariables"},
        {"HEROIC and Hero", gone + " and " + gone},
        {"no names here", "no names here"},
        {"accountName \"cut", "accountName \"" + gone},
    };
    // The last case has no closing quote: what follows the opening quote goes up to the end of the
    // text, so a value cut short does not leave its first letters behind.
    for (const auto& c : cases) EXPECT_EQ(removeAccountNames(c.in, names), c.want) << c.in;
}

// The facts are filled in by hand, so the limits are tested on the text builder alone, without
// disk or registry.
TEST(SupportReportText, HugeInputsStayUnderTheCap) {
    SupportFacts f;
    f.made = "2026-03-07T09:05:01Z";
    f.accountNames = {"HERO"};
    std::string line(1000, 'x');
    // A line here is 1016 bytes. Even cut to 200 lines, a log is still 203200 bytes, and twelve of
    // them make 2438400, more than the 2097152 the report may hold. The cap is therefore reached
    // whatever the line limit removes.
    for (int i = 0; i < 12; ++i) {
        ReportFile log;
        log.path = format("C:\\logs\\log-%d.log", i);
        for (int n = 0; n < 1000; ++n) log.text += format("line %d HERO ", n) + line + "\r\n";
        log.size = static_cast<int64_t>(log.text.size());
        log.tail = true;
        f.logs.push_back(std::move(log));
    }
    // One line as long as the whole report.
    ReportFile endless;
    endless.path = "C:\\logs\\endless.log";
    // There is no line break in it, so a limit counted in lines alone would let the full 3 MiB
    // through.
    endless.text = std::string(3 * 1024 * 1024, 'y');
    f.logs.push_back(endless);
    for (int i = 0; i < 9; ++i) {
        ReportFile e;
        e.path = format("C:\\WoW\\Errors\\crash-%d.txt", i);
        e.writeTime = 1000 + i;
        e.text = format("crash %d HERO\r\n", i) + std::string(200 * 1024, 'e') + "END";
        e.size = static_cast<int64_t>(e.text.size());
        f.errors.push_back(std::move(e));
    }
    const std::string text = supportReportText(f);
    EXPECT_LE(text.size(), kReportMaxBytes);
    // The lower bound shows that the report is filled almost to the cap before it is cut, rather
    // than losing large sections early.
    EXPECT_GT(text.size(), kReportMaxBytes - 64 * 1024);
    // The closing notice has to fit within the cap as well, since the size checked above is that
    // of the finished text.
    EXPECT_NE(text.find("[The report ends here: it is limited to 2 MiB.]"), std::string::npos);
    EXPECT_EQ(text.find("HERO"), std::string::npos);
    // The first log's last 200 lines, not one more.
    EXPECT_EQ(text.find("line 799 "), std::string::npos);
    // Lines are numbered 0 to 999, so the last 200 start at 800 and 799 is the first one dropped.
    EXPECT_NE(text.find("line 800 "), std::string::npos);
    EXPECT_NE(text.find("line 999 "), std::string::npos);
    // The conversion returns its input unchanged only when that is valid UTF-8 already, so a cut
    // may not split a multi-byte character.
    EXPECT_EQ(toValidUtf8(text), text);
}

TEST(SupportReportText, NewestErrorFilesOnlyEachCut) {
    SupportFacts f;
    for (int i = 0; i < 8; ++i) {
        ReportFile e;
        e.path = format("C:\\WoW\\Errors\\crash-%d.txt", i);
        // For i from 0 to 7 this gives 0, 5, 2, 7, 4, 1, 6, 3: eight different times, so no tie
        // can make the choice of the newest five ambiguous.
        e.writeTime = (i * 37) % 8;  // not in the order of their names
        e.text = format("HEAD-%d\r\n", i) + std::string(100 * 1024, 'e') + format("TAIL-%d", i);
        e.size = static_cast<int64_t>(e.text.size());
        f.errors.push_back(std::move(e));
    }
    const std::string text = supportReportText(f);
    EXPECT_NE(text.find("8 files; the newest 5 follow."), std::string::npos);
    for (int i = 0; i < 8; ++i) {
        // The newest five have times 3 to 7, which are files 1, 3, 4, 6 and 7. Files 0, 2 and 5
        // must be absent altogether, and no file's TAIL may appear because it lies past 100 KiB of
        // filler.
        const bool newest = (i * 37) % 8 >= 3;
        EXPECT_EQ(text.find(format("HEAD-%d", i)) != std::string::npos, newest) << i;
        EXPECT_EQ(text.find(format("TAIL-%d", i)), std::string::npos) << i;
    }
    EXPECT_EQ(count(text, "first 64 KiB"), 5u);
    // Allows 4096 bytes beside each copied file's content and another 4096 for the rest of the
    // report.
    EXPECT_LT(text.size(), 5 * (kReportErrorFileBytes + 4096) + 4096);
}

// A client under the test's own "Program Files (x86)" with its VirtualStore
// under the test's LOCALAPPDATA, an account, chat and combat logs, Errors files
// and launcher logs.
struct SupportReport : ::testing::Test {
    // The order of these members matters: programFiles is built from env.tmp, root from
    // programFiles and wow from root. The variable is overridden before SetUp asks for the
    // VirtualStore path.
    test::InstallerEnv env;
    std::string programFiles = env.tmp / "Program Files (x86)";
    test::EnvOverride pf{"ProgramFiles(x86)", programFiles};
    std::string root = path::join({programFiles, "World of Warcraft \xC3\xA9"});
    std::string wow = path::join({root, "Wow.exe"});
    std::string twinRoot;
    std::string wowBytes;
    std::string logs = env.tmp / "LocalAppData\\Vendral\\Updater\\logs";
    static constexpr char kAccount[] = "HEROICNAME";

    void SetUp() override {
        // Without a twin folder the VirtualStore files below would have no place to go, so set-up
        // stops here if the path comes back empty.
        twinRoot = virtualStorePath(root);
        ASSERT_FALSE(twinRoot.empty());
        // A real executable, with its large-address flag cleared.
        auto [self, err] = executablePath();
        ASSERT_FALSE(err);
        wowBytes = test::readAll(self);
        // The offset of the PE header is stored little-endian at 0x3C; its two low bytes are
        // enough for a header below 64 KiB. The casts keep a byte of 0x80 or more from being
        // sign-extended: 0x80, 0x01 gives 0x180.
        const size_t pe = static_cast<unsigned char>(wowBytes[0x3C]) | static_cast<unsigned char>(wowBytes[0x3D]) << 8;
        // Characteristics lies 22 bytes in: 4 of signature, then 18 into the file header. The
        // large-address flag is in its low byte, so 0x22 becomes 0x02 and the other flags stay.
        wowBytes[pe + 22] = static_cast<char>(wowBytes[pe + 22] & ~0x20);
        test::writeAll(wow, wowBytes);

        // The three realmlist files name different servers, so a test can tell which file each
        // quoted line came from.
        test::writeAll(at("realmlist.wtf"), "set realmlist root-realmlist.example\r\n");
        test::writeAll(at("Data\\enUS\\realmlist.wtf"), "set realmlist enus-realmlist.example\r\n");
        test::writeAll(twin("Data\\enUS\\realmlist.wtf"), "set realmlist notepad-copy.example\r\n");
        test::writeAll(at("WTF\\Config.wtf"), "SET locale \"enUS\"\r\nSET accountName \"" + std::string(kAccount) +
                                                  "\"\r\nSET realmName \"Vendral\"\r\n");
        // The markers in the saved variables, character folder, chat log and combat log stand for
        // content that must not reach the report.
        test::writeAll(at("WTF\\Account\\" + std::string(kAccount) + "\\SavedVariables\\Bagnon.lua"),
                       "Bagnon = { secret = 'SAVED-VARIABLES-MARKER' }\r\n");
        test::writeAll(at("WTF\\Account\\" + std::string(kAccount) + "\\Vendral\\Hero\\chat-cache.txt"),
                       "CHARACTER-MARKER");
        test::writeAll(at("Logs\\WoWChatLog.txt"), "3/7 09:05:01.000  [Guild] CHAT-LOG-MARKER\r\n");
        test::writeAll(at("Logs\\WoWCombatLog.txt"), "3/7 09:05:01.000  SPELL_DAMAGE COMBAT-LOG-MARKER\r\n");
        // The account's folder is spelled in lower case here but in upper case in Config.wtf, so
        // the name is removed only if case is ignored.
        test::writeAll(at("Errors\\2026-03-07 090501.txt"),
                       "ERROR #132 (0x85100084) Fatal Exception\r\nProgram: " + at("Wow.exe") +
                           "\r\nLoaded: " + at("WTF\\Account\\heroicname\\SavedVariables\\Bagnon.lua") +
                           "\r\nERROR-FILE-MARKER\r\n");
        // This file exists only in the VirtualStore copy, so a report that looked at the real
        // Errors folder alone would miss it.
        test::writeAll(twin("Errors\\virtualised.txt"), "VIRTUALISED-ERROR-MARKER\r\n");
        test::writeAll(path::join({logs, "launcher-crash.log"}), "2026-03-07T09:05:01Z\r\nLauncher: 2.2.8\r\n"
                                                                 "Context: LAUNCHER-LOG-MARKER\r\n");
        test::writeAll(path::join({logs, "updater-crash.log"}), "Context: UPDATER-LOG-MARKER\r\n");
        std::lock_guard lock(cfgLock);
        cfg.RealmAddress = "settings-realm.example";
        cfg.WowPath = wow;
    }
    std::string at(const std::string& rel) const { return path::join({root, rel}); }
    std::string twin(const std::string& rel) const { return path::join({twinRoot, rel}); }
};

// The compatibility layers of Wow.exe, set in HKCU for the test's life.
struct CompatLayer {
    // Windows names a value under the Layers key by the full path of the program, so this path is
    // both what is written and what is deleted.
    std::wstring value;
    CompatLayer(const std::string& wow, const std::string& layers) : value(toWide(wow)) {
        HKEY k = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring data = toWide(layers);
        // The size is in bytes and includes the terminating null: 21 characters make 22 * 2 = 44
        // bytes.
        EXPECT_EQ(RegSetValueExW(k, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Deletes the one value and leaves the key, which may hold the layers of other programs.
    ~CompatLayer() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, value.c_str()); }
    static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
};

TEST_F(SupportReport, HoldsEachSection) {
    CompatLayer layer(wow, "~ RUNASADMIN WINXPSP3");
    // The stamp is that of the file as it stands, but the digest is made up: the test looks only
    // for the number of files recorded.
    QuickCheckEntry entry{"Data\\enUS\\realmlist.wtf", fileStamp(at("Data\\enUS\\realmlist.wtf")).value,
                          std::string(64, 'a')};
    ASSERT_FALSE(saveQuickCheckRecord(root, {entry}));

    const std::string text = supportReportText(gatherSupportFacts(wow));
    // The expected values are worked out from the bytes written to Wow.exe, not taken from the
    // gathered facts, so a wrong reading can't agree with itself.
    auto [pe, perr] = readPeInfo(wowBytes);
    ASSERT_FALSE(perr);
    auto [self, serr] = executablePath();
    ASSERT_FALSE(serr);
    // Where a heading and its content are joined in one string, the content must follow its own
    // heading directly, so swapped files would fail.
    const std::vector<std::string> wanted = {
        "== Launcher ==",
        std::string("Version: ") + kLauncherVersion,
        "SHA-256 " + sha256File(self).value,
        underWine() ? "System: Wine " : "System: Windows ",
        "== Client ==",
        "Root: " + root,
        "Free space: ",
        "Size: " + reportSizeText(static_cast<int64_t>(wowBytes.size())),
        "SHA-256: " + sha256Hex(wowBytes.data(), wowBytes.size()),
        "Version record: " + (pe.fileVersion ? versionText(*pe.fileVersion) : std::string("none")),
        "Large-address aware: no (IMAGE_FILE_LARGE_ADDRESS_AWARE, 0x0020, is not set)",
        "Compatibility layers: HKCU: ~ RUNASADMIN WINXPSP3",
        "--- " + at("realmlist.wtf") + "\r\nset realmlist root-realmlist.example\r\n",
        "--- " + at("Data\\enUS\\realmlist.wtf") + "\r\nset realmlist enus-realmlist.example\r\n",
        "--- " + twin("Data\\enUS\\realmlist.wtf") + " (VirtualStore copy)\r\nset realmlist notepad-copy.example\r\n",
        "--- " + configPath + " (as the launcher uses them)",
        "\"RealmAddress\": \"settings-realm.example\"",
        "Files verified: 1",
        "Context: LAUNCHER-LOG-MARKER",
        "Context: UPDATER-LOG-MARKER",
        "ERROR #132 (0x85100084) Fatal Exception",
        "ERROR-FILE-MARKER",
        "VIRTUALISED-ERROR-MARKER",
    };
    for (const auto& w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w << "\n---- report:\n" << text;
    EXPECT_EQ(toValidUtf8(text), text);
}

TEST_F(SupportReport, LeavesOutPlayerData) {
    const std::string text = supportReportText(gatherSupportFacts(wow));
    // The names of the two game logs are searched for as well as their content: the report may not
    // even list them.
    for (const char* never : {"SAVED-VARIABLES-MARKER", "CHARACTER-MARKER", "CHAT-LOG-MARKER", "COMBAT-LOG-MARKER",
                              "WoWChatLog", "WoWCombatLog"})
        EXPECT_EQ(text.find(never), std::string::npos) << never;
    // Both sides are lowered, since the name was planted in two spellings.
    EXPECT_EQ(toLowerAscii(text).find(toLowerAscii(kAccount)), std::string::npos) << text;
    // Where the Errors file named the account's folder, the name is gone and the rest stays.
    EXPECT_NE(text.find("WTF\\Account\\" + std::string(kAccountNameRemoved) + "\\SavedVariables\\Bagnon.lua"),
              std::string::npos);
    EXPECT_NE(text.find("ERROR-FILE-MARKER"), std::string::npos);
}

TEST_F(SupportReport, StaysUnderItsCapWithHugeLogsAndErrors) {
    // Launcher logs far past the cap, one of them a single line; more Errors
    // files than the report copies, each far past its limit.
    std::string lines;
    // A line is 43 bytes, so each of the ten logs is about 1.7 MB. The number is padded to five
    // digits, which keeps the lines equally long.
    for (int n = 0; n < 40000; ++n) lines += format("line %05d of the launcher log %s\r\n", n, kAccount);
    for (int i = 0; i < 10; ++i) test::writeAll(path::join({logs, format("big-%d.log", i)}), lines);
    test::writeAll(path::join({logs, "endless.log"}), std::string(5 * 1024 * 1024, 'z'));
    // One second is 10,000,000 units. Starting 100 seconds back keeps the latest planted time, t0
    // plus 7 seconds, in the past.
    const int64_t t0 = fileTimeNow() - 100 * 10'000'000LL;
    // The two files from SetUp were written moments ago and would count among the newest, so they
    // are moved behind the planted eight.
    setWriteTime(at("Errors\\2026-03-07 090501.txt"), t0 - 1000 * 10'000'000LL);
    setWriteTime(twin("Errors\\virtualised.txt"), t0 - 1000 * 10'000'000LL);
    for (int i = 0; i < 8; ++i) {
        const std::string p = at(format("Errors\\crash-%d.txt", i));
        test::writeAll(p, format("HEAD-%d %s\r\n", i, kAccount) + std::string(300 * 1024, 'e') + format("TAIL-%d", i));
        // Set after the write, which would otherwise replace the time. The times run 0, 5, 2, 7,
        // 4, 1, 6, 3 seconds after t0, so files 1, 3, 4, 6 and 7 are the newest.
        setWriteTime(p, t0 + ((i * 5) % 8) * 10'000'000LL);
    }

    const std::string text = supportReportText(gatherSupportFacts(wow));
    EXPECT_LE(text.size(), kReportMaxBytes);
    EXPECT_EQ(toLowerAscii(text).find(toLowerAscii(kAccount)), std::string::npos);
    // Eight planted files and the two from SetUp: the file in the VirtualStore is counted together
    // with those in the real folder.
    EXPECT_NE(text.find("10 files; the newest 5 follow."), std::string::npos);
    // The newest five of the planted eight (the two small files are older than all).
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(text.find(format("HEAD-%d ", i)) != std::string::npos, (i * 5) % 8 >= 3) << i;
        EXPECT_EQ(text.find(format("TAIL-%d", i)), std::string::npos) << i;
    }
    EXPECT_EQ(text.find("line 39799 "), std::string::npos);
    EXPECT_NE(text.find("line 39800 "), std::string::npos);
    EXPECT_EQ(toValidUtf8(text), text);
}

// The shell's Desktop moved to `folder` for the test's life, as a Desktop
// redirected elsewhere (to a synchronised folder, say) is: Wine's prefix names
// a fixed folder, whatever USERPROFILE the test sets in-process.
struct DesktopAt {
    static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    std::wstring old;
    // The type is kept along with the text: a path holding a variable such as %USERPROFILE% works
    // only if it is put back as REG_EXPAND_SZ.
    DWORD oldType = 0;
    bool hadOld = false;
    explicit DesktopAt(const std::string& folder) {
        wchar_t buf[1024];
        DWORD size = sizeof buf;
        // RRF_NOEXPAND reads the text with its variables unexpanded, so the destructor can write
        // back just what was there. The size passed is in bytes, not characters.
        hadOld = RegGetValueW(HKEY_CURRENT_USER, kKey, L"Desktop", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                              RRF_NOEXPAND, &oldType, buf, &size) == ERROR_SUCCESS;
        if (hadOld) old = buf;
        set(REG_SZ, toWide(folder));
    }
    // Puts the user's own setting back or, if there was none to read, removes the value so that
    // the shell's default applies again.
    ~DesktopAt() {
        if (hadOld)
            set(oldType, old);
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Desktop");
    }
    static void set(DWORD type, const std::wstring& v) {
        EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Desktop", type, v.c_str(),
                                  static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

TEST_F(SupportReport, WrittenToTheDesktop) {
    // Elsewhere than USERPROFILE's Desktop: the shell's folder is the one used.
    const std::string synced = env.tmp / "Synced \xC3\xA9\\Desktop";
    ASSERT_FALSE(makeDirs(synced));
    // Declared before the Remove guards, so it is destroyed after them: the reports are deleted
    // first, then the Desktop setting is restored.
    DesktopAt shell(synced);
    const std::string desktop = desktopFolder();
    // Compared without regard to case and after cleaning, because the shell may spell the same
    // folder differently.
    EXPECT_TRUE(equalFold(path::clean(desktop), path::clean(synced))) << desktop;
    auto [p, err] = writeSupportReport(wow);
    ASSERT_FALSE(err) << err.text();
    // Deletes the report when the test ends, also when a later ASSERT leaves it early.
    struct Remove {
        std::string p;
        ~Remove() { (void)removePath(p); }
    } remove{p};
    EXPECT_TRUE(equalFold(path::dir(p), path::clean(desktop))) << p;
    const std::string name = path::base(p);
    // The prefix takes 16 characters and the extension 4, so a length of 35 leaves exactly 15
    // between them.
    EXPECT_TRUE(startsWith(name, "Vendral-support-") && endsWith(name, ".txt") && name.size() == 35u) << name;
    const std::string text = test::readAll(p);
    EXPECT_TRUE(startsWith(text, "Vendral Launcher support report\r\n")) << text.substr(0, 200);
    EXPECT_NE(text.find("set realmlist notepad-copy.example"), std::string::npos);

    // A second report in the same second gets a name of its own.
    auto [again, aerr] = writeSupportReport(wow);
    ASSERT_FALSE(aerr);
    Remove removeAgain{again};
    EXPECT_NE(again, p);
}

}  // namespace
}  // namespace vdl
