#pragma once
// Shared pieces of the fault tests: a launcher process that can be terminated at
// a chosen moment, a throttled server, and the checks that a client came out whole.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/win.h"
#include "tests/installer/installertest.h"
#include "tests/support/httpserver.h"

namespace vdl::test {

// One run of tests/reliability/child.cpp; a child still running at the end of
// the test (a failed assertion) is terminated with it.
struct ChildRun {
    ChildRun() = default;
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (running()) kill();
    }
    HandleOwner process;
    std::string result;  // the file the child writes its outcome to
    DWORD pid = 0;
    // Starts `reliability_child <args>`; false when it could not be started.
    bool start(const std::vector<std::string>& args, const std::string& resultFile = "");
    // Polls `reached` about every millisecond; terminates the child at the first
    // true. True only when the child was still running then and the kill ended
    // it (its exit code is the kill's); false when the child ended first or
    // `timeoutMs` passed.
    bool killWhen(const std::function<bool()>& reached, int timeoutMs = 20000);
    void kill();
    // Whether the child ended by kill(): its exit code is the kill's own, which
    // the child never returns.
    bool killed() const;
    static constexpr DWORD kKilledExitCode = 9;
    // Waits for the end; the exit code, or -1 on a time-out.
    int wait(int timeoutMs = 60000);
    bool running() const;
    // "ok", "error: <text>", or "" when the child wrote nothing.
    std::string outcome() const;
};

// Polls `reached` about every millisecond; false when `timeoutMs` passed first.
bool waitUntil(const std::function<bool()>& reached, int timeoutMs);

// 200, or 206 from "bytes=N-", sending the body in pieces of `chunk` bytes `gapMs` apart.
// The gap is read from `gapMs` when a request starts, so a test can speed up its re-runs.
HttpHandler throttled(std::string body, size_t chunk, const std::atomic<int>& gapMs);

// Serves `files` below /client/ through `handler(file)` and the full-client manifest;
// returns the manifest URL.
std::string serveClientWith(HttpServer& srv, const std::vector<ClientFile>& files,
                            const std::function<HttpHandler(const ClientFile&)>& handler);

// An update manifest listing `files` (served at /update/<path>) and `deletes`; returns its URL.
std::string serveUpdate(HttpServer& srv, const std::string& version, const std::vector<ClientFile>& files,
                        const std::vector<std::string>& deletes,
                        const std::function<HttpHandler(const ClientFile&)>& handler);

// Every file below `root` (relative, backslashes) with its content.
std::map<std::string, std::string> treeOf(const std::string& root);
// The length of the file at `p`; -1 when it is missing or a folder.
int64_t sizeOf(const std::string& p);
// The "run-" folders of the updater work folder.
std::vector<std::string> runFolders();
// True once the server has answered a request for `path`.
bool requested(const HttpServer& srv, const std::string& path);

// The player's own files: settings, screenshots, an add-on, a file beside Wow.exe.
extern const std::vector<ClientFile> kPlayerFiles;
void writePlayerFiles(const std::string& root);
// Their relative paths with backslashes, for snapshot().
std::vector<std::string> playerRels();

// Under Wine, the Unix path of a Windows path; empty on Windows.
std::string unixPathOf(const std::string& p);
// Under Wine, makes the Unix symbolic link `link` pointing at `target` (Windows
// paths both), as a player on Linux would with ln -s. False where it cannot.
bool unixSymlink(const std::string& target, const std::string& link);
// A symbolic link to a file or folder: a Unix one under Wine, else a Windows one
// where this user may make them. False where neither can be made.
bool makeLink(const std::string& target, const std::string& link, bool folder);
// Removes such a link (Wine cannot remove a Unix link to a folder itself).
void removeUnixLink(const std::string& link);
// Under Wine, a drive letter of the prefix ("Y:") mapped to `folder` for the
// life of the value; `letter` stays empty where none could be made.
struct MappedDrive {
    std::string letter, device;
    explicit MappedDrive(const std::string& folder);
    ~MappedDrive();
    MappedDrive(const MappedDrive&) = delete;
    MappedDrive& operator=(const MappedDrive&) = delete;
};

// Points both the full-client and the update manifest setting at `url`.
void setManifests(const std::string& url);

}  // namespace vdl::test
