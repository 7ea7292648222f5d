#include "installer/fetch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "installer/manifest.h"
#include "installer/pieces.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"

namespace vdl {
namespace {

// One range of a file fetched in ranges, with its own partial file.
struct Span {
    enum class State { Waiting, Running, Done };
    int64_t start = 0;
    std::string path;
    std::shared_ptr<ClientRangeEnd> end = std::make_shared<ClientRangeEnd>();  // shared with its transfer
    State state = State::Waiting;
    std::string digest;  // the first range's, when it ends up the whole file
    // With a spread manifest: the source this range starts at, chosen by bytes
    // when the range is made (otherwise the file's own first source).
    std::optional<size_t> firstSource;
    size_t source = SIZE_MAX;  // the source its transfer is on, under Board::m
};

// A file being fetched in ranges: the first at offset 0 in its usual partial file.
struct Ranged {
    std::vector<std::shared_ptr<Span>> spans;  // by start
    int outstanding = 0;                       // spans not done
};

// The text of a file under way while its bytes are verified.
constexpr char kVerifyingPrefix[] = "Verifying: ";

// A transfer ended because another file ended the run; its partial file stays.
const Error errStopped = newError("the transfers were stopped");
// The ranges of a file, joined, do not have the file's digest.
const Error errJoinedDigest = newError("joined file has the wrong digest");

// What the download threads share with the thread that publishes the progress.
// Only the publishing thread calls setClientProgress, so snapshots reach the
// panel in the order they were taken and no lock is held across the call.
struct Board {
    std::mutex m;
    std::condition_variable changed;
    ClientFetch& fetch;
    std::map<size_t, std::string> active;  // file index -> its current text
    std::string text;                      // the text last shown
    bool verifying = false;                // every file under way is being verified
    int64_t netPending = 0;                // bytes received since the last snapshot
    bool dirty = false;
    size_t next = 0;  // the next position in fetch.pending
    int running = 0;  // download threads still at work
    Error failure;    // the first failure that ends the run
    std::exception_ptr unexpected;
    std::atomic<bool> stop{false};
    SourceOrder order;
    std::map<size_t, Ranged> ranged;  // files being fetched in ranges, by index
    int preparing = 0;                // files taken to be fetched in ranges whose ranges are not known yet
    std::condition_variable rangesKnown;
    bool lastVerified = false;  // fetch.installLast is verified and waits in its partial file
    bool installingLast = false;
    StampTaker stamper;  // the installed files' stamps, each folder's volume asked once
    std::vector<int64_t> received;  // bytes received from each source

    // Under m: the source that has sent, and is due to send, the fewest bytes
    // among those that serve file i and have not failed; none when there is no choice.
    std::optional<size_t> lightestSource(size_t i) const {
        std::vector<int64_t> load = received;
        for (const auto& [f, r] : ranged)
            for (const auto& s : r.spans)
                if (s->state == Span::State::Running && s->source < load.size()) {
                    std::lock_guard endLock(s->end->m);
                    load[s->source] += std::max<int64_t>(0, s->end->end - s->end->reached);
                }
        std::optional<size_t> best;
        for (size_t s = 0; s < load.size(); ++s)
            if (s < fetch.urls[i].size() && !fetch.urls[i][s].empty() && !order.failed[s] &&
                (!best || load[s] < load[*best]))
                best = s;
        return best;
    }

    explicit Board(ClientFetch& f) : fetch(f), order(f.sources), received(f.sources, 0) {}

    // Under m: the text of the first file under way, or the last one shown.
    void touch() {
        if (!active.empty()) text = active.begin()->second;
        verifying = !active.empty() && std::all_of(active.begin(), active.end(), [](const auto& a) {
            return startsWith(a.second, kVerifyingPrefix);
        });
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
    void add(int64_t delta, size_t source = SIZE_MAX) {
        {
            std::lock_guard lock(m);
            fetch.done += delta;
            if (delta > 0) netPending += delta;
            if (delta > 0 && source < received.size()) received[source] += delta;
            dirty = true;
        }
        changed.notify_one();
    }
    // The file's own first source, else the first in the current order, that the
    // file has not tried yet.
    bool pickSource(size_t i, const std::vector<bool>& tried, size_t& source, Span* span = nullptr) {
        std::lock_guard lock(m);
        std::optional<size_t> first;
        if (span && span->firstSource)
            first = span->firstSource;
        else if (i < fetch.firstSource.size())
            first = fetch.firstSource[i];
        if (!order.pick(fetch.urls[i], tried, source, first)) return false;
        if (span) span->source = source;
        return true;
    }
    void demote(size_t source) {
        std::lock_guard lock(m);
        order.demote(source);
    }
    size_t sourcesOf(size_t i) const {
        return static_cast<size_t>(
            std::count_if(fetch.urls[i].begin(), fetch.urls[i].end(), [](const std::string& u) { return !u.empty(); }));
    }

    Error fetchOne(size_t i, bool& handedOff);
    Error fetchWhole(size_t i);
    bool download(size_t i, const std::string& path, Span* span, std::string* digest, std::vector<bool>& tried,
                  size_t& source, Error& last);
    Error install(size_t i);
    Error fetchInRanges(size_t i, bool& handedOff);
    Error runSpan(size_t i, Span& span);
    bool spanDone(size_t i, Span& span);
    Error finishRanged(size_t i);
    bool helpWithRanges();
    void fail(const Error& e);
    void work();
};

// What the partial files of a file fetched in ranges hold, as found on disk.
PiecePlan findPieces(const std::string& part, int64_t size) {
    std::vector<PieceFile> pieces;
    const std::string folder = path::dir(part), name = path::base(part);
    if (auto [entries, err] = readDir(folder); !err)
        for (const DirEntry& e : entries)
            if (int64_t offset = pieceOffsetOf(e.name, name); offset >= 0 && !e.isDir)
                if (auto [info, serr] = statPath(path::join({folder, e.name})); !serr)
                    pieces.push_back({offset, info.size});
    int64_t first = 0;
    if (auto [info, err] = statPath(part); !err && !info.isDir) first = info.size;
    return planPieces(size, first, std::move(pieces));
}

// findPieces, with the piece files of no use removed and a first partial file
// cut back where joining was cut off.
Result<PiecePlan> readPieces(const std::string& part, int64_t size) {
    PiecePlan plan = findPieces(part, size);
    for (int64_t offset : plan.discard)
        if (Error e = removePath(pieceFileName(part, offset)); e && !isNotExist(e)) return {{}, e};
    if (plan.cutFirstTo == 0) {
        if (Error e = removePath(part); e && !isNotExist(e)) return {{}, e};
    } else if (plan.cutFirstTo > 0) {
        if (Error e = truncateFile(part, plan.cutFirstTo)) return {{}, e};
    }
    return {std::move(plan), {}};
}

// Appends the piece file to the first partial file, which must end where the
// piece begins, waits until the bytes are on the disk, then removes the piece.
Error joinPiece(const std::string& part, const std::string& piece, int64_t offset) {
    auto [in, ierr] = openFile(piece, OpenMode::Read);
    if (ierr) return ierr;
    auto [out, oerr] = openFile(part, OpenMode::WriteAppend);
    if (oerr) return oerr;
    if (auto [size, serr] = out.size(); serr || size != offset)
        return serr ? serr : newError("could not join " + piece + ": " + part + " does not end where it begins");
    auto buf = std::make_unique<char[]>(1 << 20);
    for (;;) {
        auto [n, rerr] = in.read(buf.get(), 1 << 20);
        if (rerr) return rerr;
        if (n == 0) break;
        if (Error e = out.writeAll(buf.get(), n)) return e;
    }
    if (Error e = out.flush()) return e;
    if (Error e = out.close()) return e;
    (void)in.close();
    return removePath(piece);
}

}  // namespace

int64_t partialBytesHeld(const std::string& part, int64_t size, int64_t splitThreshold) {
    if (splitThreshold > 0 && size >= splitThreshold) return findPieces(part, size).held();
    auto [info, err] = statPath(part);
    return !err && !info.isDir && info.size <= size ? info.size : 0;
}

namespace {

// Downloads, verifies and installs file i. A file fetched in ranges may be
// left to the connections that took ranges of it (`handedOff`): the last of
// them to finish joins and installs it.
Error Board::fetchOne(size_t i, bool& handedOff) {
    if (fetch.splitThreshold > 0 && (*fetch.files)[i].Size >= fetch.splitThreshold) {
        Error e = fetchInRanges(i, handedOff);
        // A joined file with a wrong digest is fetched again whole, from another server where there is one.
        if (!e || handedOff || stop || sourcesOf(i) < 2 || !errorIs(e, errJoinedDigest)) return e;
    }
    return fetchWhole(i);
}

// Downloads, verifies and installs file i in one transfer, trying its sources in turn.
Error Board::fetchWhole(size_t i) {
    const ManifestFile& f = (*fetch.files)[i];
    const std::string part = fetch.partial(f);
    std::vector<bool> tried(fetch.sources, false);
    size_t source = 0;
    Error last;
    // The digest is computed from the bytes as they arrive, so verifying reads nothing again.
    std::string digest;
    while (download(i, part, nullptr, &digest, tried, source, last)) {
        setText(i, kVerifyingPrefix + f.Path);
        if (equalFold(digest, f.SHA256)) return install(i);
        // A file that resumed from bad bytes cannot be trusted: it starts again.
        if (auto [info, serr] = statPath(part); !serr) add(-info.size);
        (void)removePath(part);
        setText(i, f.Path);
        last = newError("SHA-256 verification failed for " + f.Path);
        if (sourcesOf(i) < 2) return last;
        demote(source);
    }
    // Stopped: another file ended the run, and this one keeps its partial file.
    return errorIs(last, errStopped) ? Error{} : last;
}

// Downloads file i into `path` (the whole file, or the range of `span`) from the
// first of its sources, in the current order, that `tried` does not hold yet
// and that serves it, and names it in `source`. A source that fails as a server
// goes to the back of the order and the next one goes on from the partial file.
// False when no source served it: `last` holds the failure (errStopped when
// another file ended the run), or is left as it was when no source was left.
bool Board::download(size_t i, const std::string& path, Span* span, std::string* digest, std::vector<bool>& tried,
                     size_t& source, Error& last) {
    const ManifestFile& f = (*fetch.files)[i];
    const bool canFailOver = sourcesOf(i) > 1;
    while (pickSource(i, tried, source, span)) {
        tried[source] = true;
        setText(i, f.Path);
        ClientDownloadControl control;
        control.stallTimeout = fetch.stallTimeout;
        control.cancel = &stop;
        control.digest = digest;
        if (span) {
            control.offset = span->start;
            control.range = span->end.get();
        }
        Error derr =
            downloadClientFile(fetch.urls[i][source], path, f.Size, [&](int64_t d) { add(d, source); }, control);
        if (!derr) return true;
        if (stop) {
            last = errStopped;
            return false;
        }
        last = wrapError(f.Path + ": " + derr.text(), derr);
        if (!canFailOver || !control.serverFault) return false;
        demote(source);
    }
    return false;
}

// Moves the verified partial file of file i into place and counts it. The
// file that marks the client as installed only waits, verified, until the end.
Error Board::install(size_t i) {
    const ManifestFile& f = (*fetch.files)[i];
    if (fetch.installLast == i && !installingLast) {
        std::lock_guard lock(m);
        lastVerified = true;
        return {};
    }
    const std::string part = fetch.partial(f), dest = fetch.target(f);
    if (Error e = makeDirs(path::dir(dest))) return e;
    // By name, so a link at the target is replaced, never followed.
    (void)removePath(dest);
    Error e = renameReplace(part, dest);
    // A folder link on the way leads to another drive (the player moved Data there):
    // the one case where a finished file is copied into place.
    if (e && errorCode(e) == ERROR_NOT_SAME_DEVICE) e = moveReplace(part, dest);
    if (e) return wrapError("could not install " + f.Path + ": " + e.text(), e);
    if (fetch.installedHook) fetch.installedHook("installed " + f.Path);
    // Taken at once, so the next update check may trust the file as installed.
    if (fetch.stamps)
        if (auto [st, serr] = stamper.take(dest); !serr) (*fetch.stamps)[i] = st;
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

// Fetches the ranges of file i that no connection is on, one after another,
// from what its partial files already hold. Connections with nothing else to
// do take ranges of it meanwhile (helpWithRanges).
Error Board::fetchInRanges(size_t i, bool& handedOff) {
    const ManifestFile& f = (*fetch.files)[i];
    const std::string part = fetch.partial(f);
    Error derr = makeDirs(path::dir(part));
    auto [plan, perr] = derr ? Result<PiecePlan>{{}, derr} : readPieces(part, f.Size);
    {
        std::lock_guard lock(m);
        // Idle connections wait for the ranges to be known; from here on they may take some.
        --preparing;
        if (!perr) {
            Ranged& r = ranged[i];
            r = {};
            for (const PiecePlan::Range& range : plan.ranges) {
                auto span = std::make_shared<Span>();
                span->start = range.start;
                span->path = range.start == 0 ? part : pieceFileName(part, range.start);
                span->end->end = range.end;
                span->end->reached = range.start + range.held;
                // A complete first range still passes through the download, which gives its digest.
                const bool done = range.held == range.end - range.start && range.start > 0;
                span->state = done ? Span::State::Done : Span::State::Waiting;
                r.outstanding += !done;
                r.spans.push_back(std::move(span));
            }
        }
    }
    rangesKnown.notify_all();
    if (perr) return perr;
    for (;;) {
        std::shared_ptr<Span> span;
        {
            std::lock_guard lock(m);
            for (auto& s : ranged[i].spans)
                if (s->state == Span::State::Waiting) {
                    span = s;
                    span->state = Span::State::Running;
                    break;
                }
        }
        if (!span) break;
        if (Error e = runSpan(i, *span)) return errorIs(e, errStopped) ? Error{} : e;
        if (spanDone(i, *span)) return finishRanged(i);
    }
    handedOff = true;
    return {};
}

// Fetches one range into its partial file, trying the file's sources in turn.
Error Board::runSpan(size_t i, Span& span) {
    // The first range's digest is the file's when no other range was split off.
    const bool wholeFile = span.start == 0 && [&] {
        std::lock_guard lock(span.end->m);
        return span.end->end == (*fetch.files)[i].Size;
    }();
    std::string digest;
    std::vector<bool> tried(fetch.sources, false);
    size_t source = 0;
    Error last;
    if (!download(i, span.path, &span, wholeFile ? &digest : nullptr, tried, source, last)) return last;
    span.digest = std::move(digest);
    return {};
}

// Marks the range done; true when it was the file's last.
bool Board::spanDone(size_t i, Span& span) {
    std::lock_guard lock(m);
    span.state = Span::State::Done;
    return --ranged[i].outstanding == 0;
}

// Joins the ranges of file i, verifies and installs it.
Error Board::finishRanged(size_t i) {
    const ManifestFile& f = (*fetch.files)[i];
    const std::string part = fetch.partial(f);
    std::vector<std::shared_ptr<Span>> spans;
    {
        std::lock_guard lock(m);
        spans = std::move(ranged[i].spans);
        ranged.erase(i);
    }
    setText(i, kVerifyingPrefix + f.Path);
    std::string digest = spans.front()->digest;
    if (spans.size() > 1) {
        for (size_t k = 1; k < spans.size(); ++k)
            if (Error e = joinPiece(part, spans[k]->path, spans[k]->start))
                return wrapError("could not join the parts of " + f.Path + ": " + e.text(), e);
        auto [d, herr] = sha256File(part);
        if (herr) return herr;
        digest = d;
    }
    if (!equalFold(digest, f.SHA256)) {
        if (auto [info, serr] = statPath(part); !serr) add(-info.size);
        (void)removePath(part);
        setText(i, f.Path);
        return wrapError("SHA-256 verification failed for " + f.Path, errJoinedDigest);
    }
    return install(i);
}

// With no file left to start: takes a range no connection is on yet, or else
// half of what is left of the longest range under way. False when there is none.
bool Board::helpWithRanges() {
    size_t file = 0;
    std::shared_ptr<Span> span;
    {
        std::unique_lock lock(m);
        // A file whose ranges are being read from disk may soon offer some.
        rangesKnown.wait(lock, [&] { return preparing == 0 || stop; });
        if (stop) return false;
        for (auto& [i, r] : ranged)
            for (auto& s : r.spans)
                if (!span && s->state == Span::State::Waiting) {
                    span = s;
                    file = i;
                }
        if (span) {
            span->state = Span::State::Running;
        } else {
            std::shared_ptr<Span> longest;
            int64_t longestLeft = 0;
            for (auto& [i, r] : ranged)
                for (auto& s : r.spans) {
                    if (s->state != Span::State::Running) continue;
                    std::lock_guard endLock(s->end->m);
                    if (int64_t left = s->end->end - s->end->reached; left > longestLeft) {
                        longestLeft = left;
                        longest = s;
                        file = i;
                    }
                }
            if (!longest || longestLeft < 2 * fetch.minPiece) return false;
            span = std::make_shared<Span>();
            span->state = Span::State::Running;
            {
                // The transfer under way hands bytes over under this lock, so it never passes the new end.
                std::lock_guard endLock(longest->end->m);
                const int64_t left = longest->end->end - longest->end->reached;
                if (left < 2 * fetch.minPiece) return false;
                span->start = longest->end->reached + left / 2;
                span->end->end = longest->end->end;
                span->end->reached = span->start;
                longest->end->end = span->start;
            }
            const ManifestFile& f = (*fetch.files)[file];
            span->path = pieceFileName(fetch.partial(f), span->start);
            // A spread manifest shares the bytes of a large file among the sources too.
            if (!fetch.firstSource.empty()) span->firstSource = lightestSource(file);
            Ranged& r = ranged[file];
            r.spans.insert(std::upper_bound(r.spans.begin(), r.spans.end(), span,
                                            [](const auto& a, const auto& b) { return a->start < b->start; }),
                           span);
            ++r.outstanding;
        }
    }
    if (Error e = runSpan(file, *span)) {
        if (!errorIs(e, errStopped)) fail(e);
        return false;
    }
    if (spanDone(file, *span)) {
        Error e = finishRanged(file);
        // A wrong digest after joining: the file is fetched again whole, by this connection.
        if (e && errorIs(e, errJoinedDigest) && !stop && sourcesOf(file) > 1) e = fetchWhole(file);
        if (e) {
            fail(e);
            return false;
        }
        std::lock_guard lock(m);
        if (active.erase(file)) touch();
    }
    return true;
}

void Board::fail(const Error& e) {
    {
        std::lock_guard lock(m);
        if (!failure) failure = e;
        stop = true;
    }
    rangesKnown.notify_all();
}

void Board::work() {
    try {
        for (;;) {
            size_t i;
            {
                std::lock_guard lock(m);
                if (stop) break;
                if (next >= fetch.pending.size()) {
                    i = SIZE_MAX;
                } else {
                    i = fetch.pending[next++];
                    if (fetch.splitThreshold > 0 && (*fetch.files)[i].Size >= fetch.splitThreshold) ++preparing;
                }
            }
            // No file left to start: a share of a large one still under way.
            if (i == SIZE_MAX) {
                if (!helpWithRanges()) break;
                continue;
            }
            bool handedOff = false;
            if (Error e = fetchOne(i, handedOff)) fail(e);
            std::lock_guard lock(m);
            if (!handedOff && active.erase(i)) touch();
        }
    } catch (...) {
        {
            std::lock_guard lock(m);
            if (!unexpected) unexpected = std::current_exception();
            stop = true;
        }
        rangesKnown.notify_all();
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
    // A file that may be fetched in ranges can keep every connection busy on its own.
    const bool rangedFile = fetch.splitThreshold > 0 && std::any_of(fetch.pending.begin(), fetch.pending.end(), [&](size_t i) {
                                return (*fetch.files)[i].Size >= fetch.splitThreshold;
                            });
    const size_t want = std::min<size_t>(static_cast<size_t>(std::max(1, fetch.connections)),
                                         rangedFile ? SIZE_MAX : fetch.pending.size());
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
    bool verifyingShown = false;
    for (;;) {
        if (fetch.halted) {
            // Woken often enough that a pause stops every transfer at once.
            board.changed.wait_for(lock, std::chrono::milliseconds(40),
                                   [&] { return board.dirty || board.running == 0; });
            if (!board.stop) {
                lock.unlock();
                Error why = fetch.halted();
                lock.lock();
                if (why) {
                    lock.unlock();
                    board.fail(why);
                    lock.lock();
                }
            }
        } else {
            board.changed.wait(lock, [&] { return board.dirty || board.running == 0; });
        }
        if (board.dirty) {
            board.dirty = false;
            const std::string text = board.text;
            const int64_t done = fetch.done, count = fetch.completedCount, net = board.netPending;
            const bool verifying = board.verifying && board.running > 0;
            board.netPending = 0;
            lock.unlock();
            if (verifying != verifyingShown && fetch.verifyingOnly) fetch.verifyingOnly(verifying);
            verifyingShown = verifying;
            setClientProgress(text, done, fetch.total, count, fetch.count, net);
            lock.lock();
            continue;
        }
        if (board.running == 0) break;
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
    if (board.unexpected) std::rethrow_exception(board.unexpected);
    if (board.failure || !board.lastVerified) return board.failure;
    // Every other file is in place: the client may now look installed. The panel
    // keeps the text it shows, which has moved through the manifest in order.
    const std::string shown = board.text;
    board.installingLast = true;
    if (Error e = board.install(*fetch.installLast)) return e;
    setClientProgress(shown, fetch.done, fetch.total, fetch.completedCount, fetch.count, 0);
    return {};
}

}  // namespace vdl
