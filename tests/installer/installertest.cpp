/*
 * Gives installer tests an isolated launcher, a synthetic client and servers to fetch it from. The
 * generated files pass through the manifest builder, which hashes their bytes, and then to the
 * in-process server, which answers with those same bytes and hands back the manifest URL. The
 * environment object resets the global settings, paths and operation state that the launcher code
 * reads, so it has to exist before that code runs. The remaining helpers reach an nginx from
 * outside the process, or record file contents and times to compare before and after an operation.
 */
#include "tests/installer/installertest.h"

#include <functional>

#include <winsock2.h>
#include <windows.h>

#include "config/config.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "frame/app.h"
#include "frame/state.h"

namespace vdl::test {

DownloadSettings::DownloadSettings()
    : connections(clientDownloadConnections), stall(clientDownloadStallTimeout),
      splitThreshold(clientSplitThreshold), minPiece(clientMinPiece) {}

// Runs on scope exit, so the globals are put back even when a failed ASSERT returns from the test
// early.
DownloadSettings::~DownloadSettings() {
    clientDownloadConnections = connections;
    clientDownloadStallTimeout = stall;
    clientSplitThreshold = splitThreshold;
    clientMinPiece = minPiece;
}

// The temp folder and both environment overrides are members, so they are in place before this
// body runs. The settings file is named but not created.
InstallerEnv::InstallerEnv() {
    (void)makeDirs(tmp / "LocalAppData");
    (void)makeDirs(tmp / "Home");
    launcherDir = tmp / "Launcher";
    configPath = path::join({launcherDir, "launcher.config.json"});
    (void)makeDirs(launcherDir);
    {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
    }
    mainHWND = nullptr;
    std::unique_lock lock(state.RWMutex);
    state.clientBusy = state.updateBusy = false;
    state.clientOperation.clear();
    state.actionText = "Ready to launch.";
}

// Clears the globals before the members are destroyed, so the paths do not outlive the temp folder
// they point into.
InstallerEnv::~InstallerEnv() {
    mainHWND = nullptr;
    launcherDir.clear();
    configPath.clear();
}

// With Wow.exe there are seven fixed files, so a smaller `count` still returns seven. For count 10
// and 300000 bytes, common.MPQ takes 150000 and part-07 to part-09 take 50000 each; Wow.exe and
// the patch archive add about 45000 on top.
std::vector<ClientFile> generateClient(int count, size_t bytes, bool withWow) {
    std::vector<ClientFile> files;
    if (withWow) files.push_back({"Wow.exe", "MZ fake client " + patternBytes(40000, 7)});
    files.push_back({"Data/common.MPQ", patternBytes(bytes / 2, 1)});
    files.push_back({"Data/enUS/realmlist.wtf", "set realmlist logon.example.org\r\n"});
    files.push_back({"Interface/AddOns/Foo/.hidden/bar.lua", "print('hidden')\n"});
    files.push_back({".config/settings file.txt", "dot-leading folder at the root\n"});
    // Hex escapes fix the UTF-8 bytes whatever the source encoding. An escape swallows any hex
    // digits after it, so mind the character that follows one.
    files.push_back({"Data/\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2/patch-\xD0\x9A.MPQ", patternBytes(5000, 3)});
    files.push_back({"Data/empty.txt", ""});
    size_t rest = bytes / 2;
    for (int i = static_cast<int>(files.size()); i < count; ++i) {
        // Dividing by the files still to come gives the last one the whole remainder, so no byte
        // is lost to rounding.
        size_t n = rest / static_cast<size_t>(count - i);
        rest -= n;
        files.push_back({format("Data/Parts/part-%02d.bin", i), patternBytes(n, static_cast<size_t>(i) * 131)});
    }
    return files;
}

size_t fetchedCount(const std::vector<ClientFile>& files) {
    size_t n = 0;
    for (const auto& f : files) n += !f.data.empty();
    return n;
}

std::string manifestJson(const std::vector<ClientFile>& files, const std::string& base, const std::string& version) {
    std::string out = "{\n  \"type\": \"vendral-full-client\",\n  \"version\": " + jsonQuote(version) +
                      ",\n  \"files\": [\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        out += "    {\"path\": " + jsonQuote(f.rel) + ", \"url\": " + jsonQuote(base + escapePath(f.rel)) +
               ", \"sha256\": \"" + sha256Hex(f.data.data(), f.data.size()) +
               "\", \"size\": " + std::to_string(f.data.size()) + "}" + (i + 1 < files.size() ? ",\n" : "\n");
    }
    return out + "  ]\n}\n";
}

std::string servedRel(const std::string& rel) {
    auto [safe, changed] = webSafeClientRel(rel);
    return changed ? "_vdlweb/" + safe : rel;
}

std::string serveClient(HttpServer& srv, const std::vector<ClientFile>& files) {
    // Bodies are registered under the alias path while the manifest keeps the plain URL, so a
    // dot-leading file is not served at the URL its entry names.
    for (const auto& f : files) srv.on("/client/" + escapePath(servedRel(f.rel)), serveBody(f.data));
    std::string manifest = manifestJson(files, srv.url("/client/"));
    srv.on("/client/client-manifest.json", serveBody(manifest));
    return srv.url("/client/client-manifest.json");
}

Nginx findNginx() {
    Nginx n;
    n.port = getEnv("VDL_NGINX_PORT");
    std::string root = getEnv("VDL_NGINX_ROOT");
    if (n.port.empty() || root.empty()) return n;
    n.root = startsWith(root, "/") ? "Z:" + path::fromSlash(root) : root;
    // Reachable: one TCP connection to the port.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(n.port.c_str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    n.up = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (s != INVALID_SOCKET) closesocket(s);
    return n;
}

// Entries follow the order of `rels`, so two snapshots compare equal only when taken with the same
// list in the same order. A file that cannot be opened gets time 0.
Snapshot snapshot(const std::string& root, const std::vector<std::string>& rels) {
    Snapshot s;
    for (const auto& rel : rels) {
        std::string p = path::join({root, rel});
        s.contents.emplace_back(rel, readAll(p));
        uint64_t t = 0;
        // Attribute access is enough for GetFileTime, and the backup flag lets a folder be opened
        // too.
        HANDLE h = CreateFileW(winPath(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILETIME ft{};
        if (h != INVALID_HANDLE_VALUE) {
            if (GetFileTime(h, nullptr, nullptr, &ft)) t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
            CloseHandle(h);
        }
        s.times.emplace_back(rel, t);
    }
    return s;
}

namespace {

// Polls `reached` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& reached) {
    for (int i = 0; i < 3000; ++i) {
        if (reached()) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

std::string NginxInstance::file(const std::string& rel) const {
    return "Z:" + path::fromSlash(build + "/nginx-" + name + "/" + rel);
}

bool NginxInstance::start(const std::string& root, const std::string& rate) {
    (void)removePath(file("port"));
    if (!runUnix({"Z:\\bin\\bash", script, "start", name, root, rate})) return false;
    // The result is ignored because `port` itself tells whether the wait succeeded. The old port
    // file was removed before the launch, so a number left by an earlier run is not picked up.
    eventually([&] {
        port = std::string(trimSpace(readFile(file("port")).value));
        return !port.empty();
    });
    return !port.empty();
}

// An empty port means not started or already stopped, which makes the destructor harmless after an
// explicit stop. nginx deletes its pid file on exit, so the wait lasts until the process has shut
// down.
void NginxInstance::stop() {
    if (port.empty()) return;
    port.clear();
    if (runUnix({"Z:\\bin\\bash", script, "stop", name})) eventually([&] { return !pathExists(file("nginx.pid")); });
}

std::string NginxInstance::log() const { return readAll(file("logs/access.log")); }

}  // namespace vdl::test
