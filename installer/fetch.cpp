#include "installer/fetch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "installer/manifest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vdl {
namespace {

// What the download threads share with the thread that publishes the progress.
// Only the publishing thread calls setClientProgress, so snapshots reach the
// panel in the order they were taken and no lock is held across the call.
struct Board {
    std::mutex m;
    std::condition_variable changed;
    ClientFetch& fetch;
    std::map<size_t, std::string> active;  // file index -> its current text
    std::string text;                      // the text last shown
    int64_t netPending = 0;                // bytes received since the last snapshot
    bool dirty = false;
    size_t next = 0;  // the next position in fetch.pending
    int running = 0;  // download threads still at work
    Error failure;    // the first failure that ends the run
    std::exception_ptr unexpected;
    std::atomic<bool> stop{false};
    SourceOrder order;

    explicit Board(ClientFetch& f) : fetch(f), order(f.sources) {}

    // Under m: the text of the first file under way, or the last one shown.
    void touch() {
        if (!active.empty()) text = active.begin()->second;
        dirty = true;
    }
    void setText(size_t i, std::string t) {
        {
            std::lock_guard lock(m);
            active[i] = std::move(t);
            touch();
        }
        changed.notify_one();
    }
    void add(int64_t delta) {
        {
            std::lock_guard lock(m);
            fetch.done += delta;
            if (delta > 0) netPending += delta;
            dirty = true;
        }
        changed.notify_one();
    }
    // The first source, in the current order, that the file has not tried yet.
    bool pickSource(size_t i, const std::vector<bool>& tried, size_t& source) {
        std::lock_guard lock(m);
        return order.pick(fetch.urls[i], tried, source);
    }
    void demote(size_t source) {
        std::lock_guard lock(m);
        order.demote(source);
    }
    size_t sourcesOf(size_t i) const {
        return static_cast<size_t>(
            std::count_if(fetch.urls[i].begin(), fetch.urls[i].end(), [](const std::string& u) { return !u.empty(); }));
    }

    Error fetchOne(size_t i);
    void work();
};

// Downloads, verifies and installs file i, trying its sources in turn.
Error Board::fetchOne(size_t i) {
    const ManifestFile& f = (*fetch.files)[i];
    const std::string part = fetch.partial(f), dest = fetch.target(f);
    const bool canFailOver = sourcesOf(i) > 1;
    std::vector<bool> tried(fetch.sources, false);
    Error last;
    size_t source = 0;
    while (pickSource(i, tried, source)) {
        tried[source] = true;
        setText(i, f.Path);
        // The digest is computed from the bytes as they arrive, so verifying reads nothing again.
        std::string digest;
        ClientDownloadControl control;
        control.stallTimeout = fetch.stallTimeout;
        control.digest = &digest;
        control.cancel = &stop;
        Error derr = downloadClientFile(fetch.urls[i][source], part, f.Size, [&](int64_t d) { add(d); }, control);
        if (derr && stop) return {};  // another file ended the run; this one keeps its partial file
        if (derr) {
            last = wrapError(f.Path + ": " + derr.text(), derr);
            if (!canFailOver || !control.serverFault) return last;
            demote(source);
            continue;
        }
        setText(i, "Verifying: " + f.Path);
        if (!equalFold(digest, f.SHA256)) {
            // A file that resumed from bad bytes cannot be trusted: it starts again.
            if (auto [info, serr] = statPath(part); !serr) add(-info.size);
            (void)removePath(part);
            setText(i, f.Path);
            last = newError("SHA-256 verification failed for " + f.Path);
            if (!canFailOver) return last;
            demote(source);
            continue;
        }
        if (Error e = makeDirs(path::dir(dest))) return e;
        // By name, so a link at the target is replaced, never followed.
        (void)removePath(dest);
        Error e = renameReplace(part, dest);
        // A folder link on the way leads to another drive (the player moved Data there):
        // the one case where a finished file is copied into place.
        if (e && errorCode(e) == ERROR_NOT_SAME_DEVICE) e = moveReplace(part, dest);
        if (e) return wrapError("could not install " + f.Path + ": " + e.text(), e);
        // Taken at once, so the next update check may trust the file as installed.
        if (fetch.stamps)
            if (auto [st, serr] = fileStamp(dest); !serr) (*fetch.stamps)[i] = st;
        {
            std::lock_guard lock(m);
            ++fetch.completedCount;
            active[i] = f.Path;  // shown once more with the new count when it is the first under way
            touch();
            active.erase(i);
        }
        changed.notify_one();
        return {};
    }
    return last;
}

void Board::work() {
    try {
        for (;;) {
            size_t i;
            {
                std::lock_guard lock(m);
                if (stop || next >= fetch.pending.size()) break;
                i = fetch.pending[next++];
            }
            if (Error e = fetchOne(i)) {
                std::lock_guard lock(m);
                if (!failure) failure = e;
                stop = true;
            }
            std::lock_guard lock(m);
            if (active.erase(i)) touch();
        }
    } catch (...) {
        std::lock_guard lock(m);
        if (!unexpected) unexpected = std::current_exception();
        stop = true;
    }
    {
        std::lock_guard lock(m);
        --running;
        dirty = true;
    }
    changed.notify_one();
}

}  // namespace

Error fetchClientFiles(ClientFetch& fetch) {
    if (fetch.pending.empty()) return {};
    Board board(fetch);
    const size_t want =
        std::min<size_t>(static_cast<size_t>(std::max(1, fetch.connections)), fetch.pending.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < want; ++t) {
        {
            std::lock_guard lock(board.m);
            ++board.running;
        }
        try {
            threads.emplace_back([&board] { board.work(); });
        } catch (const std::system_error& e) {
            std::lock_guard lock(board.m);
            --board.running;
            if (threads.empty()) return newError(std::string("could not start the downloads: ") + e.what());
            break;  // fewer connections than asked for
        }
    }

    // Publishes every change until the last download thread has ended.
    std::unique_lock lock(board.m);
    for (;;) {
        board.changed.wait(lock, [&] { return board.dirty || board.running == 0; });
        if (board.dirty) {
            board.dirty = false;
            const std::string text = board.text;
            const int64_t done = fetch.done, count = fetch.completedCount, net = board.netPending;
            board.netPending = 0;
            lock.unlock();
            setClientProgress(text, done, fetch.total, count, fetch.count, net);
            lock.lock();
            continue;
        }
        if (board.running == 0) break;
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
    if (board.unexpected) std::rethrow_exception(board.unexpected);
    return board.failure;
}

}  // namespace vdl
