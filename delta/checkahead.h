#pragma once
// Checks a list of items (typically: hashes files) on worker threads, each
// taking the next item nobody has taken as soon as it is free, while the caller
// reads the results in order: `result(i)` waits for item i. Items are not bound
// to a thread or to how far the caller has read, so a large file on one thread
// never leaves the other idle: the work is balanced by what it costs, not by
// the number of items. Without a second core, or when `parallel` is false (a
// disk that pays for seeking between two files), the items are checked in turn
// on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vdl {

// More threads than this gain nothing on a client's disks and cost memory for
// each file's read buffers.
constexpr unsigned kMaxCheckThreads = 4;

struct CheckAhead {
    // `check` runs on any of the threads, once per item; an exception from it
    // counts as false.
    CheckAhead(size_t count, std::function<bool(size_t)> check, bool parallel);
    CheckAhead(const CheckAhead &) = delete;
    CheckAhead &operator=(const CheckAhead &) = delete;
    // Waits for the items in hand; no item is started after it begins.
    ~CheckAhead();

    // Item i's result; call with i counting up from 0.
    bool result(size_t i);

   private:
    enum Slot : uint8_t { Open, Claimed, Checked, Good };
    void checkNext(std::unique_lock<std::mutex> &lock);
    void work();

    std::function<bool(size_t)> check;
    std::vector<Slot> slots;
    size_t next = 0;  // the first item no thread has taken
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    std::vector<std::thread> workers;
};

}  // namespace vdl
