#pragma once
// Checks a list of items (typically: hashes files) in order, one item ahead of the
// one the caller is at on a second thread, so that two cores work while the caller
// still sees every result in order: `result(i)` waits for item i. Without a second
// thread, or when `parallel` is false (a disk that pays for seeking between two
// files), the items are checked in turn on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vdl {

struct CheckAhead {
    // `check` runs on either thread; an exception from it counts as false.
    CheckAhead(size_t count, std::function<bool(size_t)> check, bool parallel);
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;
    ~CheckAhead();

    // Item i's result; call with i counting up from 0.
    bool result(size_t i);

   private:
    enum Slot : uint8_t { Open, Claimed, Checked, Good };
    size_t claimable() const;
    void checkClaimed(std::unique_lock<std::mutex>& lock, size_t j);
    void work();

    std::function<bool(size_t)> check;
    std::vector<Slot> slots;
    std::mutex m;
    std::condition_variable cv;
    size_t shown = 0;
    bool quit = false;
    std::thread worker;
};

}  // namespace vdl
