// Gathering the support report's facts from the system, and writing it.
#include <windows.h>

#include <algorithm>
#include <ctime>
#include <cwchar>

#include "base/text.h"
#include "client/interface.h"
#include "client/launch.h"
#include "client/location.h"
#include "client/virtualstore.h"
#include "config/config.h"
#include "crypto/sha256.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "installer/supportreport.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/peinfo.h"
#include "platform/syslib.h"
#include "platform/timefmt.h"
#include "updater/quickcheck.h"
#include "updater/transaction.h"
#include "version.h"

namespace vdl {
namespace {

// A file may change while it is read: a log grows, the game writes an Errors
// file. A little more than the report keeps is read, so that the account names
// go before the report cuts the text.
constexpr size_t kReadSlack = 4096;
// Bounds the read of a log by bytes, while the report cuts it by lines: 266,240 bytes hold the
// last 200 lines as long as they average no more than about 1,331 bytes.
constexpr size_t kLogReadBytes = 256 * 1024 + kReadSlack;

// The first `max` bytes of a file, or its last ones when `tail` (then from the
// start of a line, unless the file is read from its start).
ReportFile readReportFile(const std::string& p, size_t max, bool tail, std::string note = {}) {
    ReportFile f;
    f.path = p;
    f.tail = tail;
    f.note = std::move(note);
    // A file that cannot be opened still comes back as an entry with its path and the reason, so
    // callers can add the result to their list without checking it.
    auto [file, err] = openFile(p, OpenMode::Read);
    if (err) {
        f.error = err.text();
        return f;
    }
    auto [size, serr] = file.size();
    // Without a length there is nothing to read, so that failure ends the call; a missing stamp
    // just leaves writeTime at 0.
    auto [stamp, terr] = file.stamp();
    if (serr) {
        f.error = serr.text();
        return f;
    }
    f.size = size;
    if (!terr) f.writeTime = stamp.writeTime;
    // A log of 1,000,000 bytes read with a `max` of 266,240 starts at offset 733,760; a file no
    // longer than `max`, or one read from its head, starts at 0.
    int64_t from = tail && size > static_cast<int64_t>(max) ? size - static_cast<int64_t>(max) : 0;
    if (Error e = file.seek(from)) {
        f.error = e.text();
        return f;
    }
    // The buffer is sized from the length taken above, so what a growing log gains meanwhile is
    // not read and the loop below has a fixed end.
    std::string text(static_cast<size_t>(std::min<int64_t>(size - from, static_cast<int64_t>(max))), '\0');
    size_t got = 0;
    while (got < text.size()) {
        auto [n, rerr] = file.read(text.data() + got, text.size() - got);
        if (rerr) {
            // The bytes read so far stay in the local `text` and are dropped, which keeps the rule
            // that an entry with an error has no text.
            f.error = rerr.text();
            return f;
        }
        // End of file before the expected length means the file shrank; the resize below then
        // drops the unused zero bytes.
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    // An offset above 0 may fall inside a line, or inside a UTF-8 character, so everything through
    // the first line break goes. If the part read has no line break at all, the text ends up
    // empty.
    if (from > 0) {
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    f.text = std::move(text);
    return f;
}

std::vector<ReportValue> launcherFacts() {
    std::vector<ReportValue> v{{"Version", kLauncherVersion}};
    // The executable's own hash names the build exactly: the realm's SHA256SUMS lists it.
    auto [self, err] = executablePath();
    // The build's size and hash and the folder all need the executable's path, so the list ends
    // here without it.
    if (err) {
        v.push_back({"Build", "unknown: " + err.text()});
        return v;
    }
    auto [stamp, serr] = fileStamp(self);
    auto [hash, herr] = sha256File(self);
    // A failed hash replaces the whole value with its reason, while a failed stamp costs just the
    // size.
    v.push_back({"Build", herr ? "unknown: " + herr.text()
                               : path::base(self) + ", " + (serr ? std::string("size unknown") : reportSizeText(stamp.size)) +
                                     ", SHA-256 " + hash});
    v.push_back({"Folder", path::dir(self)});
    return v;
}

std::vector<ReportValue> systemFacts() {
    std::vector<ReportValue> v;
    // Wine answers RtlGetVersion with the Windows it imitates: its own version says more.
    if (auto [wine, werr] = bindSystemProc(L"ntdll.dll", "wine_get_version"); !werr) {
        // Wine's ntdll exports this function and Windows' own does not, so a successful bind is
        // the test for Wine. It uses the C calling convention, unlike the WINAPI casts further
        // down, which matters in a 32-bit process.
        std::string text = std::string("Wine ") + reinterpret_cast<const char* (*)()>(wine)();
        if (auto [host, herr] = bindSystemProc(L"ntdll.dll", "wine_get_host_version"); !herr) {
            const char* sysname = nullptr;
            const char* release = nullptr;
            reinterpret_cast<void (*)(const char**, const char**)>(host)(&sysname, &release);
            if (sysname && release) text += std::string(" on ") + sysname + " " + release;
        }
        v.push_back({"System", text});
    }
    // RtlGetVersion is asked because GetVersionEx answers according to the program's manifest and
    // may report an older Windows.
    auto [get, gerr] = bindSystemProc(L"ntdll.dll", "RtlGetVersion");
    RTL_OSVERSIONINFOW info{};
    // The call reads this field to learn which structure it was given, so it must be set first.
    info.dwOSVersionInfoSize = sizeof info;
    std::string windows;
    if (gerr) {
        windows = "unknown: " + gerr.text();
    } else if (LONG status = reinterpret_cast<LONG(WINAPI*)(RTL_OSVERSIONINFOW*)>(get)(&info); status != 0) {
        windows = format("unknown: RtlGetVersion failed (0x%08lx)", static_cast<unsigned long>(status));
    } else {
        windows = format("Windows %lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
        // The service pack text is often empty, and then no trailing space is added. Windows XP
        // with its last service pack gives "Windows 5.1.2600 Service Pack 3".
        if (info.szCSDVersion[0]) windows += " " + toUtf8(info.szCSDVersion);
    }
    // `v` holds a row at this point only when the Wine branch added one, so the same number is
    // labelled as the real system or as Wine's imitation.
    v.push_back({v.empty() ? "System" : "Windows version Wine reports", windows});
    return v;
}

// advapi32 is bound here, on the first report: start-up does not load it.
SystemProc<decltype(::RegOpenKeyExW)> regOpenKeyEx{L"advapi32.dll", "RegOpenKeyExW"};
// decltype takes just the signature from the Windows header; the function is not referenced, so no
// import of advapi32 arises from it.
SystemProc<decltype(::RegEnumValueW)> regEnumValue{L"advapi32.dll", "RegEnumValueW"};
SystemProc<decltype(::RegQueryValueExW)> regQueryValueEx{L"advapi32.dll", "RegQueryValueExW"};
SystemProc<decltype(::RegCloseKey)> regCloseKey{L"advapi32.dll", "RegCloseKey"};

// The compatibility layers set for `wow` (Properties, Compatibility), per hive:
// "HKCU: ~ RUNASADMIN WINXPSP3".
std::vector<std::string> compatLayers(const std::string& wow) {
    const wchar_t* key = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    // Value names under the key are executable paths. Both sides go through pathKey, so a
    // differently spelled path can still match; that is why the values are enumerated instead of
    // asking for `wow` by name.
    const std::string wanted = pathKey(wow);
    struct Hive {
        HKEY root;
        // Added to the access rights when the key is opened: it selects the 64-bit or 32-bit
        // registry view whatever the launcher's own bitness. 0 takes the default view.
        REGSAM view;
        const char* name;
    } hives[] = {{HKEY_CURRENT_USER, 0, "HKCU"},
                 {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM"},
                 {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "HKLM (32-bit view)"}};
    std::vector<std::string> out;
    for (const Hive& h : hives) {
        HKEY k = nullptr;
        // The key may simply not exist in a hive. Nothing was opened then, so skipping past the
        // close below is right.
        if (regOpenKeyEx(h.root, key, 0, KEY_QUERY_VALUE | h.view, &k) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            // Larger than the longest value name the registry allows (16,383 characters). Name and
            // length are set anew for each value because the call overwrites both.
            std::wstring name(32768, L'\0');
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD type = 0, bytes = 0;
            // With no data buffer the call returns just the type and the byte count; the data
            // itself is fetched below, once the name has matched.
            LONG rc = regEnumValue(k, i, name.data(), &nameLen, nullptr, &type, nullptr, &bytes);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) continue;
            name.resize(nameLen);
            if (type != REG_SZ || pathKey(toUtf8(name)) != wanted) continue;
            // Registry strings need not end in a null, so one zeroed character is added: 18 bytes
            // of data get a buffer of 10 characters.
            std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
            DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            if (regQueryValueEx(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) !=
                ERROR_SUCCESS)
                continue;
            // `size` now holds the bytes actually returned. "WINXPSP3" stored with its null is 18
            // bytes, or 9 characters, and is cut to 8; without a null the count itself sets the
            // end.
            data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
            // The two views of HKLM may be one key.
            const std::string layers = toUtf8(data);
            // This relies on the order of `hives`: the 64-bit view is already in `out` when the
            // 32-bit one is read. Different layers in the 32-bit view are still listed, under
            // their own label.
            if (h.view == KEY_WOW64_32KEY && std::find(out.begin(), out.end(), "HKLM: " + layers) != out.end()) continue;
            out.push_back(std::string(h.name) + ": " + layers);
        }
        regCloseKey(k);
    }
    return out;
}

std::vector<ReportValue> clientFacts(const std::string& wow) {
    if (wow.empty()) return {{"Wow.exe", "not found"}};
    const std::string root = path::dir(wow);
    std::vector<ReportValue> v{{"Root", root}};
    auto [free, ferr] = freeDiskBytes(root);
    v.push_back({"Free space", ferr ? "unknown: " + ferr.text() : reportSizeText(static_cast<int64_t>(free))});
    v.push_back({"Wow.exe", wow});
    // The file is read once, and size, hash and headers come from those same bytes, so they
    // describe one state of the file even if it is replaced meanwhile.
    auto [bytes, rerr] = readFile(wow);
    if (rerr) {
        // The gathering goes on after this: the compatibility layers and the VirtualStore folder
        // depend on the path, not on the file's contents.
        v.push_back({"Wow.exe not read", rerr.text()});
    } else {
        v.push_back({"Size", reportSizeText(static_cast<int64_t>(bytes.size()))});
        v.push_back({"SHA-256", sha256Hex(bytes.data(), bytes.size())});
        auto [pe, perr] = readPeInfo(bytes);
        if (perr) {
            v.push_back({"Headers", "not readable: " + perr.text()});
        } else {
            v.push_back({"Version record", pe.fileVersion ? versionText(*pe.fileVersion) : "none"});
            // The flag lets a 32-bit program use addresses above 2 GB.
            v.push_back({"Large-address aware",
                         pe.characteristics & kPeLargeAddressAware ? "yes" : "no (IMAGE_FILE_LARGE_ADDRESS_AWARE, 0x0020, is not set)"});
        }
    }
    std::vector<std::string> layers = compatLayers(wow);
    if (layers.empty()) v.push_back({"Compatibility layers", "none"});
    for (const auto& l : layers) v.push_back({"Compatibility layers", l});
    const std::string twin = virtualStorePath(root);
    if (!twin.empty()) v.push_back({"VirtualStore folder", twin + (pathExists(twin) ? "" : " (none)")});
    return v;
}

std::vector<ReportFile> realmlistFacts(const std::string& wow) {
    if (wow.empty()) return {};
    auto [files, err] = realmlistFiles(wow);
    if (err) {
        // The failure is passed on as an entry for the client folder, so the report shows the
        // reason instead of looking as if there were no realmlists.
        ReportFile f;
        f.path = path::dir(wow);
        f.error = err.text();
        return {f};
    }
    std::vector<ReportFile> out;
    // The file and its VirtualStore copy are tested separately, so a realmlist that exists only as
    // the copy is reported too.
    for (const auto& p : files) {
        if (fileExists(p)) out.push_back(readReportFile(p, kReportSmallFileBytes + kReadSlack, false));
        // The copy the game reads when it exists.
        if (std::string twin = virtualStorePath(p); !twin.empty() && fileExists(twin))
            out.push_back(readReportFile(twin, kReportSmallFileBytes + kReadSlack, false, "VirtualStore copy"));
    }
    return out;
}

std::vector<ReportValue> quickCheckFacts(const std::string& wow) {
    if (wow.empty()) return {{"Record", "none (no client)"}};
    const std::string root = path::dir(wow);
    const std::string p = path::join({root, kQuickCheckRecordName});
    // Tested before loading, so that an empty result from the load below means a record that is
    // there but cannot be used.
    if (!fileExists(p)) return {{"Record", "none: the next update check reads every file"}};
    std::optional<QuickCheckRecord> r = loadQuickCheckRecord(root);
    if (!r) return {{"Record", p + " is not usable (damaged, of another format or made for another folder)"}};
    return {{"Record", p},
            {"Written", reportFileTime(r->time)},
            {"Files verified", format("%zu", r->entries.size())}};
}

std::vector<ReportFile> logFacts() {
    std::vector<ReportFile> out;
    const std::string folder = path::join({updaterWorkBase(), "logs"});
    auto [entries, err] = readDir(folder);
    // A log folder that cannot be listed, as when none was made yet, gives an empty list and no
    // error entry.
    if (err) return out;
    for (const auto& e : entries)
        if (!e.isDir && equalFold(path::ext(e.name), ".log"))
            out.push_back(readReportFile(path::join({folder, e.name}), kLogReadBytes, true));
    return out;
}

// Every file of the client's Errors folder and of its VirtualStore copy; only
// the newest, which the report copies, are read.
std::vector<ReportFile> errorFacts(const std::string& wow) {
    std::vector<ReportFile> out;
    if (wow.empty()) return out;
    const std::string folder = path::join({path::dir(wow), "Errors"});
    for (const std::string& dir : {folder, virtualStorePath(folder)}) {
        if (dir.empty()) continue;
        auto [entries, err] = readDir(dir);
        if (err) continue;
        for (const auto& e : entries) {
            if (e.isDir) continue;
            ReportFile f;
            f.path = path::join({dir, e.name});
            if (dir != folder) f.note = "VirtualStore copy";
            // A file whose stamp cannot be had keeps a writeTime of 0 and so sorts behind the
            // dated ones.
            if (auto [stamp, serr] = fileStamp(f.path); !serr) {
                f.size = stamp.size;
                f.writeTime = stamp.writeTime;
            }
            out.push_back(std::move(f));
        }
    }
    // Sorting on the stamps alone decides what is worth opening: of 40 files the first 5 are read,
    // and the other 35 stay as path, size and time. Being stable, the sort keeps the client's own
    // folder ahead of the VirtualStore copy when times are equal.
    std::stable_sort(out.begin(), out.end(), [](const ReportFile& a, const ReportFile& b) { return a.writeTime > b.writeTime; });
    for (size_t i = 0; i < out.size() && i < kReportErrorFiles; ++i) {
        ReportFile read = readReportFile(out[i].path, kReportErrorFileBytes + kReadSlack, false, out[i].note);
        // The time the list was sorted by is put back, so the order and the times shown agree even
        // if the file was written again or could not be opened.
        read.writeTime = out[i].writeTime;
        out[i] = std::move(read);
    }
    return out;
}

// The account names the client knows: Config.wtf's accountName and the folders
// of WTF\Account, which are named after the accounts. Only the names are read
// there; nothing inside WTF\Account is.
std::vector<std::string> accountNames(const std::string& wow) {
    std::vector<std::string> names;
    if (wow.empty()) return names;
    const std::string wtf = path::join({path::dir(wow), "WTF"});
    for (const std::string& dir : {wtf, virtualStorePath(wtf)}) {
        if (dir.empty()) continue;
        // Config.wtf and the Account folder are tried independently, so one missing does not hide
        // the other. A name found in several places is listed several times.
        if (auto [text, err] = readFile(path::join({dir, "Config.wtf"})); !err)
            for (auto& n : configAccountNames(text)) names.push_back(std::move(n));
        if (auto [entries, err] = readDir(path::join({dir, "Account"})); !err)
            for (const auto& e : entries)
                if (e.isDir) names.push_back(e.name);
    }
    return names;
}

}  // namespace

// The helpers turn their failures into facts or leave entries out, so this has no error to return.
// The account names are merely collected here: the other fields still contain them until
// supportReportText removes them, so the facts must not be shown or written directly.
SupportFacts gatherSupportFacts(const std::string& wow) {
    SupportFacts f;
    f.made = nowRFC3339();
    f.launcher = launcherFacts();
    f.system = systemFacts();
    f.client = clientFacts(wow);
    f.realmlists = realmlistFacts(wow);
    // The path names the settings file, but the text is encoded from the settings in memory, so it
    // can differ from what is on disk.
    f.settings.path = configPath;
    f.settings.note = "as the launcher uses them";
    f.settings.text = encodeConfig(cfgSnapshot());
    f.quickCheck = quickCheckFacts(wow);
    f.logs = logFacts();
    f.errors = errorFacts(wow);
    f.accountNames = accountNames(wow);
    return f;
}

std::string desktopFolder() {
    // FOLDERID_Desktop, bound here: shell32 and ole32 are not loaded at start-up.
    static constexpr GUID kDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
    // Both functions are bound before either is used, because the path the shell allocates has to
    // be freed with CoTaskMemFree. Windows before Vista lacks SHGetKnownFolderPath and takes the
    // fallback at the end.
    auto [get, gerr] = bindSystemProc(L"shell32.dll", "SHGetKnownFolderPath");
    auto [release, rerr] = bindSystemProc(L"ole32.dll", "CoTaskMemFree");
    if (!gerr && !rerr) {
        PWSTR found = nullptr;
        HRESULT hr = reinterpret_cast<HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*)>(get)(kDesktop, 0, nullptr,
                                                                                             &found);
        std::string p = SUCCEEDED(hr) && found ? toUtf8(found) : std::string();
        // Runs after the text was copied into `p`, and on failure as well: CoTaskMemFree accepts a
        // null pointer.
        reinterpret_cast<void(WINAPI*)(void*)>(release)(found);
        if (!p.empty()) return p;
    }
    return path::join({getEnv("USERPROFILE"), "Desktop"});
}

Result<std::string> writeSupportReport(const std::string& wow) {
    const std::string text = supportReportText(gatherSupportFacts(wow));
    const std::string desktop = desktopFolder();
    if (Error err = makeDirs(desktop)) return {{}, prefixError("the Desktop folder: ", err)};
    const std::string stamp = localBackupStamp(static_cast<int64_t>(std::time(nullptr)));
    std::string p = path::join({desktop, "Vendral-support-" + stamp + ".txt"});
    // A report already there is never overwritten: the second with the same stamp gets "-2" before
    // ".txt", the next one "-3", until a free name is found.
    for (int n = 2; pathExists(p); ++n) p = path::join({desktop, format("Vendral-support-%s-%d.txt", stamp.c_str(), n)});
    if (Error err = writeFile(p, text)) return {{}, err};
    return {p, {}};
}

}  // namespace vdl
