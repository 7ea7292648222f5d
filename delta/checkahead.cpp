#include "delta/checkahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vdl {

CheckAhead::CheckAhead(size_t count, std::function<bool(size_t)> check, bool parallel)
    : check(std::move(check)), slots(count, Open) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (!parallel || count < 2 || cores < 2) return;
    const size_t threads = std::min<size_t>({cores, kMaxCheckThreads, count});
    for (size_t t = 0; t < threads; ++t) {
        try {
            workers.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break;  // fewer threads to be had: those there are do the work (none: the
                    // caller does)
        }
    }
}

CheckAhead::~CheckAhead() {
    {
        std::lock_guard lock(m);
        quit = true;
    }
    cv.notify_all();
    for (std::thread &t : workers) t.join();
}

bool CheckAhead::result(size_t i) {
    std::unique_lock lock(m);
    while (slots[i] < Checked) {
        // Without workers the items are checked here, in turn.
        if (workers.empty() && next < slots.size())
            checkNext(lock);
        else
            cv.wait(lock);
    }
    return slots[i] == Good;
}

void CheckAhead::checkNext(std::unique_lock<std::mutex> &lock) {
    const size_t j = next++;
    slots[j] = Claimed;
    lock.unlock();
    bool ok = false;
    try {
        ok = check(j);
    } catch (...) {
        // counts as a failed check
    }
    lock.lock();
    slots[j] = ok ? Good : Checked;
    cv.notify_all();
}

void CheckAhead::work() {
    try {
        std::unique_lock lock(m);
        while (!quit && next < slots.size()) checkNext(lock);
    } catch (...) {
        // The thread's entry point: nothing may leave it (checkNext already
        // takes whatever a check throws).
    }
}

}  // namespace vdl
