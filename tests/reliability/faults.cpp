/*
 * Drives a separate launcher process and the server, links and drives around it, so that tests can
 * break an operation midway and then inspect the client folder. A test usually serves files with
 * serveClientWith or serveUpdate, passes the returned URL on, starts a ChildRun and ends it with
 * killWhen or wait. Afterwards treeOf, sizeOf and runFolders show what is left on disk. The link
 * and drive helpers work through Unix commands under Wine, and wait until the Windows side sees
 * the change.
 */
#include "tests/reliability/faults.h"

#include <mutex>

#include "config/config.h"
#include "installer/manifest.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "frame/crashlog.h"

namespace vdl::test {

// Paths use forward slashes, as in a manifest; writePlayerFiles and playerRels turn them into
// Windows ones. The last name holds UTF-8 bytes outside ASCII, so such paths are covered too.
const std::vector<ClientFile> kPlayerFiles = {
    {"WTF/Config.wtf", "SET gxResolution \"1920x1080\"\r\nSET realmList \"logon.example.org\"\r\n"},
    {"WTF/Account/PLAYER/SavedVariables/Mine.lua", "MineDB = { seen = 42 }\n"},
    {"Screenshots/WoWScrnShot_010126_120000.jpg", patternBytes(30000, 99)},
    {"Interface/AddOns/Mine/Mine.toc", "## Title: Mine\n"},
    {"Data/my-notes \xC3\xA9t\xC3\xA9.txt", "a file of the player's own inside a client folder\n"},
};

void writePlayerFiles(const std::string& root) {
    for (const auto& f : kPlayerFiles) writeAll(path::join({root, path::fromSlash(f.rel)}), f.data);
}

std::vector<std::string> playerRels() {
    std::vector<std::string> out;
    for (const auto& f : kPlayerFiles) out.push_back(path::fromSlash(f.rel));
    return out;
}

void setManifests(const std::string& url) {
    // Both settings change under one lock, so a reader that holds cfgLock never sees one new and
    // one old URL.
    std::lock_guard lock(cfgLock);
    cfg.ClientManifestURL = url;
    cfg.UpdateManifestURL = url;
}

bool ChildRun::start(const std::vector<std::string>& args, const std::string& resultFile) {
    auto [exe, err] = executablePath();
    if (err) return false;
    // The child program is expected in the test program's own folder. Quotes keep a path with
    // spaces together as one argument.
    std::wstring cmd = L"\"" + toWide(path::join({path::dir(exe), "reliability_child.exe"})) + L"\"";
    for (const auto& a : args) cmd += L" \"" + toWide(a) + L"\"";
    result = resultFile;
    // Removes the result of an earlier run, which outcome() could otherwise report as this
    // child's.
    if (!result.empty()) (void)removePath(result);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the mutable buffer of cmd.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    process = HandleOwner(pi.hProcess);
    pid = pi.dwProcessId;
    return true;
}

// A wait of zero only asks: a time-out means that the process has not ended. Without a started
// process the answer is false.
bool ChildRun::running() const { return process && WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT; }

bool waitUntil(const std::function<bool()>& reached, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    // The condition is tested before the clock, so it gets at least one try even with a time-out
    // of 0.
    while (!reached()) {
        if (GetTickCount64() >= end) return false;
        Sleep(1);
    }
    return true;
}

bool ChildRun::killWhen(const std::function<bool()>& reached, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (GetTickCount64() < end) {
        if (reached()) {
            // A child that ended on its own just now was not killed at that point.
            if (!running()) return false;
            kill();
            // The child may still end by itself between the check above and the kill; its exit
            // code then differs and this gives false.
            return killed();
        }
        if (!running()) return false;
        Sleep(1);
    }
    // A time-out ends the child as well, so it cannot go on changing files, but it still counts as
    // a failure.
    kill();
    return false;
}

void ChildRun::kill() {
    if (!process) return;
    TerminateProcess(process.h, kKilledExitCode);
    // TerminateProcess returns before the process is gone. Waiting lets its open files close and
    // its exit code settle before the test looks at either.
    WaitForSingleObject(process.h, 10000);
}

bool ChildRun::killed() const {
    DWORD code = 0;
    return process && GetExitCodeProcess(process.h, &code) && code == kKilledExitCode;
}

int ChildRun::wait(int timeoutMs) {
    // Needs a successful start(). On a time-out the child keeps running; the destructor or kill()
    // has to end it.
    if (WaitForSingleObject(process.h, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    return static_cast<int>(code);
}

std::string ChildRun::outcome() const {
    auto [data, err] = readFile(result);
    return err ? "" : data;
}

HttpHandler throttled(std::string body, size_t chunk, const std::atomic<int>& gapMs) {
    return [body = std::move(body), chunk, &gapMs](HttpExchange& ex) {
        size_t from = 0;
        std::string range = ex.request.header("Range");
        if (startsWith(range, "bytes=")) from = std::strtoull(range.c_str() + 6, nullptr, 10);
        if (from > 0 && from >= body.size())
            return ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
        HeaderList h{{"Content-Length", std::to_string(body.size() - from)}};
        if (from > 0)
            h.emplace_back("Content-Range", format("bytes %zu-%zu/%zu", from, body.size() - 1, body.size()));
        ex.sendHead(from > 0 ? 206 : 200, h);
        if (!ex.trickle(std::string_view(body).substr(from), chunk, gapMs.load())) ex.close();
    };
}

std::string serveClientWith(HttpServer& srv, const std::vector<ClientFile>& files,
                            const std::function<HttpHandler(const ClientFile&)>& handler) {
    for (const auto& f : files) srv.on("/client/" + escapePath(servedRel(f.rel)), handler(f));
    srv.on("/client/client-manifest.json", serveBody(manifestJson(files, srv.url("/client/"))));
    return srv.url("/client/client-manifest.json");
}

std::string serveUpdate(HttpServer& srv, const std::string& version, const std::vector<ClientFile>& files,
                        const std::vector<std::string>& deletes,
                        const std::function<HttpHandler(const ClientFile&)>& handler) {
    std::string json = "{\"version\": " + jsonQuote(version) + ", \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        std::string urlPath = "/update/" + escapePath(f.rel);
        srv.on(urlPath, handler(f));
        // Hash and size come from f.data, not from what the handler sends, so a handler that sends
        // other bytes produces a download that does not match its manifest.
        json += std::string(i ? ", " : "") + "{\"path\": " + jsonQuote(f.rel) + ", \"url\": " +
                jsonQuote(srv.url(urlPath)) + ", \"sha256\": \"" + sha256Hex(f.data.data(), f.data.size()) +
                "\", \"size\": " + std::to_string(f.data.size()) + "}";
    }
    json += "], \"delete\": [";
    for (size_t i = 0; i < deletes.size(); ++i) json += std::string(i ? ", " : "") + jsonQuote(deletes[i]);
    json += "]}";
    srv.on("/update/manifest.json", serveBody(json));
    return srv.url("/update/manifest.json");
}

std::string unixPathOf(const std::string& p) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    // Only Wine's kernel32 exports this function, so a null pointer here means real Windows. Other
    // helpers use the empty result to tell the two apart.
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return "";
    char* name = unixName(toWide(p).c_str());
    if (!name) return "";
    std::string out = name;
    // Wine allocates the name on the process heap and leaves freeing it to the caller.
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool unixSymlink(const std::string& target, const std::string& link) {
    // Only the folder of the link is translated, since the link itself does not exist yet; its
    // name is appended unchanged.
    const std::string from = unixPathOf(target), to = unixPathOf(path::dir(link));
    return !from.empty() && !to.empty() && runUnix({"Z:\\bin\\ln", "-s", from, to + "/" + path::base(link)}) &&
           waitUntil([&] { return pathExists(link); }, 60000);
}

bool makeLink(const std::string& target, const std::string& link, bool folder) {
    if (!unixPathOf(target).empty()) return unixSymlink(target, link);
    // Windows records in the link whether it leads to a folder, so the flag must fit the target.
    // The unprivileged flag lets ordinary users make links where developer mode is on.
    return CreateSymbolicLinkW(winPath(link).c_str(), winPath(target).c_str(),
                               (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

void removeUnixLink(const std::string& link) {
    const std::string dir = unixPathOf(path::dir(link));
    if (dir.empty() || !runUnix({"Z:\\bin\\rm", "-f", dir + "/" + path::base(link)})) return;
    waitUntil([&] { return !pathExists(link); }, 10000);
}

MappedDrive::MappedDrive(const std::string& folder) {
    const std::string prefix = getEnv("WINEPREFIX"), target = unixPathOf(folder);
    if (prefix.empty() || target.empty()) return;
    // Takes the first free letter from y down to m. For y, the link is "dosdevices/y:" in the
    // prefix and letter becomes "Y:". A failed ln ends the attempt without trying further letters.
    for (char c = 'y'; c >= 'm'; --c) {
        const std::string root = std::string(1, c) + ":\\";
        if (GetDriveTypeW(toWide(root).c_str()) != DRIVE_NO_ROOT_DIR) continue;
        const std::string dev = prefix + "/dosdevices/" + std::string(1, c) + ":";
        if (!runUnix({"Z:\\bin\\ln", "-s", target, dev})) return;
        device = dev;  // removed again even when it never shows
        if (!waitUntil([&] { return GetDriveTypeW(toWide(root).c_str()) != DRIVE_NO_ROOT_DIR; }, 60000)) return;
        letter = std::string(1, static_cast<char>(c - 'a' + 'A')) + ":";
        // Wine's mount manager takes a moment to count the new drive in the volume
        // serial number it reports for every spelling of the disk; until then the
        // two spellings of one folder report different ones.
        int agreed = 0;
        waitUntil(
            [&] {
                // Counts agreements in a row, and one mismatch starts again from 0. With 50 ms
                // between looks, 40 of them mean about two seconds of steady agreement; if that
                // never comes, the drive is used anyway after 20 seconds.
                agreed = fileIdentity(folder).value == fileIdentity(letter + "\\").value ? agreed + 1 : 0;
                Sleep(50);
                return agreed == 40;
            },
            20000);
        return;
    }
}

MappedDrive::~MappedDrive() {
    // Tests device, not letter, because the link can exist although the drive never appeared.
    if (device.empty()) return;
    runUnix({"Z:\\bin\\rm", "-f", device});
    const std::string root = letter.empty() ? "" : letter + "\\";
    if (!root.empty()) waitUntil([&] { return GetDriveTypeW(toWide(root).c_str()) == DRIVE_NO_ROOT_DIR; }, 10000);
}

namespace {
// Goes down depth first and builds names relative to root, such as "Data\a.MPQ". Folders get no
// entry of their own, so an empty one does not show in a comparison of two trees.
void walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    const std::string dir = rel.empty() ? root : path::join({root, rel});
    for (const auto& e : readDir(dir).value) {
        std::string r = rel.empty() ? e.name : rel + "\\" + e.name;
        if (e.isDir)
            walk(root, r, out);
        else
            out[r] = readAll(path::join({root, r}));
    }
}
}  // namespace

std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    walk(root, "", out);
    return out;
}

int64_t sizeOf(const std::string& p) {
    auto [info, err] = statPath(p);
    // With -1 for a missing file, an empty one (0) stays distinct, and a test such as "at least 1
    // MiB" is simply false until the file exists.
    return err || info.isDir ? -1 : info.size;
}

std::vector<std::string> runFolders() {
    std::vector<std::string> out;
    for (const auto& e : readDir(updaterWorkBase()).value)
        if (startsWith(e.name, "run-")) out.push_back(e.name);
    return out;
}

bool requested(const HttpServer& srv, const std::string& p) {
    for (const auto& r : srv.requests())
        if (r.path == p) return true;
    return false;
}

}  // namespace vdl::test
