#pragma once
// Shared pieces of the installer tests: a private launcher environment, a
// generated client with its manifest, and serving it from the in-process
// server or from the test nginx.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"

namespace vdl::test {

// Temporary home, local application data and launcher folder; the settings
// reset to their defaults; no main window; no operation running.
struct InstallerEnv {
    TempDir tmp{"inst"};
    EnvOverride localAppData{"LOCALAPPDATA", tmp / "LocalAppData"};
    EnvOverride userProfile{"USERPROFILE", tmp / "Home"};
    InstallerEnv();
    ~InstallerEnv();
};

// Puts back the download settings of installer/sync.h (connections, stall
// limit, ranges) that a test changes.
struct DownloadSettings {
    int connections;
    std::chrono::milliseconds stall;
    int64_t splitThreshold, minPiece;
    DownloadSettings();
    ~DownloadSettings();
};

struct ClientFile {
    std::string rel;  // forward slashes
    std::string data;
};

// A client of `count` files (Wow.exe, archives, a dot-leading add-on folder,
// names with spaces and non-ASCII letters), about `bytes` in all.
std::vector<ClientFile> generateClient(int count, size_t bytes, bool withWow = true);
// How many of the files an install asks a server for: an empty file is made
// without a request.
size_t fetchedCount(const std::vector<ClientFile>& files);
// The manifest JSON; each entry's URL is `base` followed by the escaped path.
std::string manifestJson(const std::vector<ClientFile>& files, const std::string& base,
                         const std::string& version = "3.3.5a-test");
// The web-alias path of a dot-leading file, or the path itself.
std::string servedRel(const std::string& rel);

// Serves the client below /client/ (dot-leading paths only through the web-alias
// copy) and the manifest at /client/client-manifest.json. Returns the manifest URL.
std::string serveClient(HttpServer& srv, const std::vector<ClientFile>& files);

// The test nginx when it answers: its port and its root as a Windows path.
struct Nginx {
    bool up = false;
    std::string port;
    std::string root;  // Z:\...
};
Nginx findNginx();

// Files and their last-write times, to prove that player files stay untouched.
struct Snapshot {
    std::vector<std::pair<std::string, std::string>> contents;
    std::vector<std::pair<std::string, uint64_t>> times;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const std::string& root, const std::vector<std::string>& rels);

// A private nginx of tests/nginx/instance, stopped with the test.
struct NginxInstance {
    std::string script, build, name, port;
    std::string file(const std::string& rel) const;
    bool start(const std::string& root, const std::string& rate);
    void stop();
    // The access log: "METHOD URI STATUS range=RANGE sent=BYTES" a line.
    std::string log() const;
    ~NginxInstance() { stop(); }
};

}  // namespace vdl::test
