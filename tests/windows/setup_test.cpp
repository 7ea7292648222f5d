// The players' Windows setup, run for real and silently, in a Wine prefix of
// its own that setup_test.sh makes with a temporary home (the Start menu,
// the desktop, HKCU and %LOCALAPPDATA% are all the test's): what it installs,
// its shortcuts and its entry in Apps & Features; an upgrade over a player's
// settings; the uninstaller; the installed launcher started from its shortcut.
// VDL_SETUP_EXE names the setup (built with launcher.config.json beside this
// file), VDL_LAUNCHER_EXE the launcher it was built from.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "base/text.h"
#include "tests/gui/driver.h"
#include "tests/support/testutil.h"

using namespace vdl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the real installer and uninstaller and checks what they leave on disk, in the shell and in
// the registry. The fixture works out the install paths and wipes every trace of an install before
// and after each case, so cases can run in any order. Each case starts the setup through a
// job-based runner that returns once the whole process tree has ended, then compares files,
// shortcut targets and values under this per-user key with what is expected. The shortcut reader
// uses COM, which the fixture initialises on the test's thread.
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VendralLauncher";

// An unset variable, an empty one and one too long for the buffer all give an empty string. When
// the buffer is too small the API returns the length it needs, not what it wrote, so n must also
// be below 4096 before the buffer is read.
std::string env(const char* name) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(toWide(name).c_str(), buf, DWORD(std::size(buf)));
    return n && n < std::size(buf) ? toUtf8(std::wstring(buf, n)) : std::string();
}

// Returns an empty string on failure. The shell allocates the path, so it is freed here in either
// case; CoTaskMemFree accepts null.
std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = toUtf8(p);
    CoTaskMemFree(p);
    return out;
}

fs::path wpath(const std::string& utf8) { return fs::path(toWide(utf8)); }
bool exists(const std::string& p) { return GetFileAttributesW(toWide(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Runs `cmdline` in a job and waits until every process of the job has ended:
// the uninstaller runs from a copy of itself that it starts and does not wait for.
DWORD runAll(const std::string& cmdline, std::chrono::milliseconds timeout = 120s) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    // CreateProcessW may write into its command line, so it gets a mutable copy of its own.
    std::wstring cmd = toWide(cmdline);
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    // The process starts suspended so that it is in the job before its first instruction.
    // Otherwise it could start a child outside the job, and the wait below would miss that child.
    if (!job || !CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                &si, &pi)) {
        if (job) CloseHandle(job);
        return DWORD(-1);
    }
    AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    // This value stays if the process does not end in time, so callers that expect 0 fail on a
    // timeout as they do on a failed start.
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(pi.hProcess, DWORD(timeout.count())) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    // The exit code comes from the started process alone; this second wait is for its descendants
    // and has the full timeout again. Without it, checks after an uninstall would race with the
    // copy still deleting files.
    gui::waitUntil(
        [&] {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
                   info.ActiveProcesses == 0;
        },
        timeout);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return code;
}

// The file a shortcut points at, read back through the shell.
std::string shortcutTarget(const std::string& lnk) {
    IShellLinkW* link = nullptr;
    std::string out;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return out;
    IPersistFile* file = nullptr;
    // The same COM object loads the .lnk through IPersistFile and gives its target through
    // IShellLinkW. Each interface holds its own reference, so both are released.
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        // Zeroed, so a link without a file path reads back as an empty string.
        wchar_t target[MAX_PATH * 4] = {};
        if (SUCCEEDED(file->Load(toWide(lnk).c_str(), STGM_READ)) &&
            SUCCEEDED(link->GetPath(target, int(std::size(target)), nullptr, 0)))
            out = toUtf8(target);
        file->Release();
    }
    link->Release();
    return out;
}

// Leaves `out` untouched when the value is missing, is not a REG_SZ or does not fit. The size is
// in bytes, and RegGetValueW makes sure the string is terminated, so the buffer can be converted
// directly.
bool readString(const wchar_t* name, std::string& out) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return false;
    out = toUtf8(buf);
    return true;
}

bool readDword(const wchar_t* name, DWORD& out) {
    DWORD size = sizeof out;
    return RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &out, &size) ==
           ERROR_SUCCESS;
}

bool keyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class Setup : public ::testing::Test {
protected:
    std::string setupExe = env("VDL_SETUP_EXE"), builtLauncher = env("VDL_LAUNCHER_EXE");
    std::string local = env("LOCALAPPDATA"), roaming = env("APPDATA");
    std::string dir, exe, config, uninstaller, startMenuLink, desktopLink;

    // A failed ASSERT here ends the set-up, and googletest then skips the test body, so no setup
    // runs with missing inputs.
    void SetUp() override {
        ASSERT_TRUE(exists(setupExe)) << "VDL_SETUP_EXE: " << setupExe;
        ASSERT_TRUE(exists(builtLauncher)) << "VDL_LAUNCHER_EXE: " << builtLauncher;
        ASSERT_FALSE(local.empty());
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        dir = knownFolder(FOLDERID_LocalAppData) + "\\Programs\\Vendral Launcher";
        exe = dir + "\\VendralLauncher.exe";
        config = dir + "\\launcher.config.json";
        uninstaller = dir + "\\Uninstall.exe";
        startMenuLink = knownFolder(FOLDERID_Programs) + "\\Vendral Launcher.lnk";
        desktopLink = knownFolder(FOLDERID_Desktop) + "\\Vendral Launcher.lnk";
        clean();
    }
    void TearDown() override {
        clean();
        CoUninitialize();
    }
    // Nothing of an earlier case's install stays for the next.
    void clean() {
        // Errors go into `ec` instead of being thrown, as these folders are often absent. The
        // results of the deletes below are ignored for the same reason.
        std::error_code ec;
        fs::remove_all(wpath(dir), ec);
        fs::remove_all(wpath(local + "\\Vendral"), ec);
        fs::remove_all(wpath(roaming + "\\Vendral"), ec);
        DeleteFileW(toWide(startMenuLink).c_str());
        DeleteFileW(toWide(desktopLink).c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    }
    DWORD install(const std::string& options = "/S /DESKTOP") {
        return runAll("\"" + setupExe + "\" " + options);
    }
};

TEST_F(Setup, SilentSetupInstallsTheLauncherShortcutsAndUninstallEntry) {
    ASSERT_EQ(install(), 0u);

    EXPECT_EQ(test::readAll(exe), test::readAll(builtLauncher)) << exe;
    EXPECT_EQ(test::readAll(config), test::readAll(env("VDL_SETUP_CONFIG"))) << config;
    EXPECT_TRUE(exists(uninstaller)) << uninstaller;
    for (const auto& lnk : {startMenuLink, desktopLink}) {
        SCOPED_TRACE(lnk);
        // Windows paths ignore case, so a difference in ASCII letter case alone is no failure.
        EXPECT_EQ(toLowerAscii(shortcutTarget(lnk)), toLowerAscii(exe));
    }

    struct Value {
        const wchar_t* name;
        std::string want;
    };
    const Value strings[] = {
        {L"DisplayName", "Vendral Launcher"},
        {L"DisplayVersion", env("VDL_SETUP_VERSION")},
        {L"Publisher", "Vendral"},
        {L"DisplayIcon", exe + ",0"},
        {L"InstallLocation", dir},
        {L"UninstallString", "\"" + uninstaller + "\""},
        {L"QuietUninstallString", "\"" + uninstaller + "\" /S"},
    };
    for (const auto& v : strings) {
        SCOPED_TRACE(toUtf8(v.name));
        std::string got;
        ASSERT_TRUE(readString(v.name, got));
        EXPECT_EQ(toLowerAscii(got), toLowerAscii(v.want));
    }
    for (const wchar_t* name : {L"NoModify", L"NoRepair"}) {
        SCOPED_TRACE(toUtf8(name));
        DWORD got = 0;
        ASSERT_TRUE(readDword(name, got));
        EXPECT_EQ(got, 1u);
    }
    // In KiB: the launcher, the settings and the uninstaller.
    DWORD size = 0;
    ASSERT_TRUE(readDword(L"EstimatedSize", size));
    uint64_t bytes = fs::file_size(wpath(exe)) + fs::file_size(wpath(uninstaller)) + fs::file_size(wpath(config));
    // The entry may be off by one KiB either way, so rounding up or down both pass. With 2500
    // bytes, 2 and 3 are accepted; 1 fails here (2048 < 2500) and 4 fails below (4096 > 3524). The
    // cast keeps the product from wrapping at 32 bits.
    EXPECT_GE(uint64_t(size) * 1024 + 1024, bytes);
    EXPECT_LE(uint64_t(size) * 1024, bytes + 1024);
}

TEST_F(Setup, SecondSetupUpgradesInPlaceAndKeepsThePlayersSettings) {
    // Without /DESKTOP (the box left unticked) there is no desktop shortcut.
    ASSERT_EQ(install("/S"), 0u);
    EXPECT_TRUE(exists(startMenuLink));
    EXPECT_FALSE(exists(desktopLink));

    const std::string mine = "{\"RealmAddress\": \"logon.example.org\", \"AuthPort\": 3724}\n";
    test::writeAll(config, mine);
    // Marker content: the exe can only match the built launcher afterwards if the second setup
    // replaced it.
    test::writeAll(exe, "an older launcher");
    ASSERT_EQ(install("/S"), 0u);

    EXPECT_EQ(test::readAll(config), mine);
    EXPECT_EQ(test::readAll(exe), test::readAll(builtLauncher));
    std::string location;
    EXPECT_TRUE(readString(L"InstallLocation", location));
    EXPECT_EQ(toLowerAscii(location), toLowerAscii(dir));
}

TEST_F(Setup, SilentUninstallRemovesWhatSetupMadeAndKeepsClientAndSettings) {
    ASSERT_EQ(install(), 0u);
    // What the launcher and the player add later.
    const std::string client = dir + "\\World of Warcraft", wow = client + "\\Wow.exe";
    fs::create_directories(wpath(client + "\\Data"));
    test::writeAll(wow, "the game");
    test::writeAll(config, "{\"WowPath\": \"C:\\\\Games\\\\WoW\"}\n");
    test::writeAll(exe + ".old", "the launcher before a self-update");
    // A nested folder with files at both levels, so removing Updater has to be recursive.
    fs::create_directories(wpath(local + "\\Vendral\\Updater\\logs"));
    test::writeAll(local + "\\Vendral\\Updater\\frame-96.bin", "a scaled skin");
    test::writeAll(local + "\\Vendral\\Updater\\logs\\launcher-crash.log", "a crash");
    const std::string fallback = roaming + "\\Vendral\\0123abcd\\launcher.config.json";
    fs::create_directories(wpath(roaming + "\\Vendral\\0123abcd"));
    test::writeAll(fallback, "{}");

    // What Apps & Features runs for a quiet removal.
    std::string quiet;
    // Running the registered string as it stands also tests its quoting, since the install path
    // contains a space.
    ASSERT_TRUE(readString(L"QuietUninstallString", quiet));
    ASSERT_EQ(runAll(quiet), 0u);

    for (const auto& gone : {exe, exe + ".old", uninstaller, startMenuLink, desktopLink, local + "\\Vendral\\Updater"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    EXPECT_FALSE(keyExists());
    EXPECT_EQ(test::readAll(wow), "the game");
    EXPECT_EQ(test::readAll(config), "{\"WowPath\": \"C:\\\\Games\\\\WoW\"}\n");
    EXPECT_EQ(test::readAll(fallback), "{}");
}

TEST_F(Setup, InstalledLauncherStartsFromItsShortcutAndShowsItsWindow) {
    ASSERT_EQ(install(), 0u);

    // As a player starts it: the Start menu entry, through the shell.
    SHELLEXECUTEINFOW run{sizeof run};
    std::wstring link = toWide(startMenuLink);
    // Makes the shell finish the launch before the call returns, which matters on a thread that
    // runs no message loop.
    run.fMask = SEE_MASK_NOASYNC;
    run.lpFile = link.c_str();
    run.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&run)) << GetLastError();

    HWND hwnd = gui::findAnyWindow(L"VendralLauncherNative", 90s);
    ASSERT_NE(hwnd, nullptr) << "no main window appeared";
    EXPECT_TRUE(gui::firstPaintShown(hwnd, 30s));
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // Opened before the window is closed, so the handle still refers to this process once it has
    // exited. One right is for reading the image path, the other for waiting.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    wchar_t image[MAX_PATH * 4] = {};
    DWORD size = DWORD(std::size(image));
    QueryFullProcessImageNameW(process, 0, image, &size);
    // Ties the window to the installed copy: a launcher running from another path would fail here.
    EXPECT_EQ(toLowerAscii(toUtf8(image)), toLowerAscii(exe));

    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    // The launcher has to be gone before TearDown, because Windows does not delete the image of a
    // running process and clean() would leave it behind.
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    CloseHandle(process);
}

}  // namespace
