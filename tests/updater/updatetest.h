#pragma once
// Shared set-up of the transaction and job tests: a client folder with a
// non-ASCII name, a private work folder, the in-process server and the manifest it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "tests/support/httpserver.h"
#include "tests/support/tasks.h"
#include "tests/support/testutil.h"
#include "updater/transaction.h"

namespace vdl::test {

// A Served size that leaves "size" out of the entry.
inline constexpr int64_t kNoSize = -2;

// One file entry of a served manifest.
struct Served {
    std::string path;     // as written in the manifest
    std::string content;  // what the server delivers
    std::string sha;      // empty: the content's digest
    int64_t size = -1;    // -1: the content's length; kNoSize: none given
    std::string url;      // empty: the server's /files/<index>
    std::string index;    // a chunk index, served at /chunks/<index>; empty: none
    std::string indexSha; // empty: the index's digest
    std::string blocks;   // a block file beside the index, served at /blocks/<index>; empty: none
};

struct UpdateFixture : ::testing::Test {
    TempDir tmp{"update"};
    EnvOverride local{"LOCALAPPDATA", tmp / "local"};
    std::string root = tmp / "Wow Client";
    std::string wow = path::join({root, "Wow.exe"});
    HttpServer server;
    // The action text at each request the server answered, in order.
    std::mutex seenMu;
    std::vector<std::string> seen;

    void SetUp() override {
        writeAll(wow, "stand-in");
        ASSERT_TRUE(server.start());
        setManifestURL(server.url("/manifest.json"));
        std::unique_lock lock(state.RWMutex);
        state.updateBusy = false;
        state.clientBusy = false;
        state.actionText = "Ready to launch.";
    }
    void TearDown() override {
        updateTestHook = nullptr;
        mainHWND = nullptr;
        server.stop();
    }

    static void setManifestURL(const std::string& u) {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.UpdateManifestURL = u;
        cfg.WowPath.clear();
    }
    static std::string sha(const std::string& s) { return sha256Hex(s.data(), s.size()); }
    std::string client(const std::string& rel) const { return path::join({root, rel}); }

    // Serves a manifest listing `files` (each served at its URL) and `deletes`.
    void serve(const std::string& version, std::vector<Served> files, std::vector<std::string> deletes = {},
               bool clearCache = false) {
        std::string json = "{\"version\": " + jsonQuote(version) + ", \"clearCache\": " +
                           (clearCache ? "true" : "false") + ", \"files\": [";
        for (size_t i = 0; i < files.size(); ++i) {
            Served& f = files[i];
            std::string urlPath = "/files/" + std::to_string(i);
            if (f.url.empty()) {
                f.url = server.url(urlPath);
                server.on(urlPath, recorded(serveBody(f.content)));
            }
            json += std::string(i ? ", " : "") + "{\"path\": " + jsonQuote(f.path) + ", \"url\": " +
                    jsonQuote(f.url) + ", \"sha256\": \"" + (f.sha.empty() ? sha(f.content) : f.sha) + "\"";
            if (f.size != kNoSize)
                json += ", \"size\": " + std::to_string(f.size < 0 ? int64_t(f.content.size()) : f.size);
            if (!f.index.empty()) {
                const std::string indexPath = "/chunks/" + std::to_string(i);
                server.on(indexPath, recorded(serveBody(f.index)));
                json += ", \"chunks\": {\"url\": " + jsonQuote(server.url(indexPath)) + ", \"size\": " +
                        std::to_string(f.index.size()) + ", \"sha256\": \"" +
                        (f.indexSha.empty() ? sha(f.index) : f.indexSha) + "\"";
                if (!f.blocks.empty()) {
                    const std::string blocksPath = "/blocks/" + std::to_string(i);
                    server.on(blocksPath, recorded(serveBody(f.blocks)));
                    json += ", \"blocks\": {\"url\": " + jsonQuote(server.url(blocksPath)) + ", \"size\": " +
                            std::to_string(f.blocks.size()) + "}";
                }
                json += "}";
            }
            json += "}";
        }
        json += "], \"delete\": [";
        for (size_t i = 0; i < deletes.size(); ++i) json += std::string(i ? ", " : "") + jsonQuote(deletes[i]);
        json += "]}";
        server.on("/manifest.json", recorded(serveBody(json)));
    }
    // `h`, noting what the player sees while the request is answered.
    HttpHandler recorded(HttpHandler h) {
        return [this, h = std::move(h)](HttpExchange& ex) {
            {
                std::lock_guard lock(seenMu);
                seen.push_back(action());
            }
            h(ex);
        };
    }

    // Paths of requests for files (the manifest excluded), in order.
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path != "/manifest.json") out.push_back(r.path);
        return out;
    }
    static std::vector<std::string> runFolders() {
        std::vector<std::string> out;
        for (const auto& e : readDir(updaterWorkBase()).value)
            if (startsWith(e.name, "run-")) out.push_back(e.name);
        return out;
    }
    static std::string action() {
        std::shared_lock lock(state.RWMutex);
        return state.actionText;
    }
    static bool updateBusy() {
        std::shared_lock lock(state.RWMutex);
        return state.updateBusy;
    }
};

}  // namespace vdl::test
