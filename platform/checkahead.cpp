#include "platform/checkahead.h"

#include <exception>
#include <system_error>
#include <utility>

namespace vdl {

namespace {
constexpr size_t kNone = SIZE_MAX;
}

CheckAhead::CheckAhead(size_t count, std::function<bool(size_t)> check, bool parallel)
    : check(std::move(check)), slots(count, Open) {
    if (!parallel || count < 2 || std::thread::hardware_concurrency() < 2) return;
    try {
        worker = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // no second thread to be had: every item is checked in turn
    }
}

CheckAhead::~CheckAhead() {
    {
        std::lock_guard lock(m);
        quit = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
}

bool CheckAhead::result(size_t i) {
    std::unique_lock lock(m);
    shown = i;
    cv.notify_all();
    while (slots[i] < Checked) {
        // This thread takes item i itself unless the worker has it, then the one after.
        if (size_t j = claimable(); j != kNone)
            checkClaimed(lock, j);
        else
            cv.wait(lock);
    }
    return slots[i] == Good;
}

size_t CheckAhead::claimable() const {
    for (size_t j = shown; j < slots.size() && j <= shown + 1; ++j)
        if (slots[j] == Open) return j;
    return kNone;
}

void CheckAhead::checkClaimed(std::unique_lock<std::mutex>& lock, size_t j) {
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
        while (!quit) {
            if (size_t j = claimable(); j != kNone)
                checkClaimed(lock, j);
            else
                cv.wait(lock);
        }
    } catch (...) {
        // The thread's entry point: whatever it did not finish, the caller's thread checks itself.
    }
}

}  // namespace vdl
