#include "delta/checkahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace vdl {
namespace {

// What the checks saw: how often each item ran, on which thread and how many at
// once.
struct Watch {
    std::mutex m;
    std::vector<int> runs;
    std::vector<std::thread::id> threads;
    std::atomic<int> inFlight{0};
    int mostAtOnce = 0;

    explicit Watch(size_t n) : runs(n), threads(n) {}
    bool check(size_t i, std::chrono::milliseconds work) {
        int now = ++inFlight;
        {
            std::lock_guard lock(m);
            ++runs[i];
            threads[i] = std::this_thread::get_id();
            mostAtOnce = std::max(mostAtOnce, now);
        }
        std::this_thread::sleep_for(work);
        --inFlight;
        if (i % 5 == 4) throw std::runtime_error("unreadable");
        return i % 3 != 0;
    }
};

TEST(CheckAhead, GivesEveryResultInOrderCheckingEachItemOnce) {
    const bool twoCores = std::thread::hardware_concurrency() >= 2;
    for (bool parallel : {false, true}) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{11}}) {
            SCOPED_TRACE(testing::Message() << (parallel ? "parallel" : "in turn") << ", " << n << " items");
            Watch w(n);
            {
                CheckAhead ahead(
                    n, [&](size_t i) { return w.check(i, std::chrono::milliseconds(30)); }, parallel);
                for (size_t i = 0; i < n; ++i) {
                    // An exception in a check counts as a failed check.
                    EXPECT_EQ(ahead.result(i), i % 3 != 0 && i % 5 != 4) << "item " << i;
                }
            }
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(w.runs[i], 1) << "item " << i;
            EXPECT_LE(w.mostAtOnce, int(kMaxCheckThreads));
            bool allOnCaller = true;
            for (auto id : w.threads) allOnCaller = allOnCaller && id == std::this_thread::get_id();
            if (!parallel || n == 1) {
                EXPECT_TRUE(allOnCaller);
                EXPECT_EQ(w.mostAtOnce, 1);
            }
            if (parallel && n == 11 && twoCores) EXPECT_GE(w.mostAtOnce, 2) << "items were checked at once";
        }
    }
}

// One large file first and many small ones after: while the large one is being
// hashed, the small ones are all hashed on the other threads, however far that
// is ahead of the caller, which still waits for the large one's result first.
TEST(CheckAhead, ALargeItemDoesNotHoldUpTheOthers) {
    if (std::thread::hardware_concurrency() < 2)
        VDL_SKIP_FOR_ENVIRONMENT() << "one core: the items are checked in turn";
    constexpr size_t n = 40;
    std::mutex m;
    std::condition_variable cv;
    size_t smallDone = 0;
    bool largeSawAll = false;
    CheckAhead ahead(
        n,
        [&](size_t i) {
            std::unique_lock lock(m);
            if (i == 0) {
                // Holds on until every other item was checked (or gives up: the test
                // then fails).
                largeSawAll = cv.wait_for(lock, std::chrono::seconds(20), [&] { return smallDone == n - 1; });
                return true;
            }
            ++smallDone;
            cv.notify_all();
            return i % 2 == 0;
        },
        true);
    EXPECT_TRUE(ahead.result(0));
    EXPECT_TRUE(largeSawAll) << "only " << smallDone << " of the " << n - 1 << " small items were checked meanwhile";
    for (size_t i = 1; i < n; ++i) EXPECT_EQ(ahead.result(i), i % 2 == 0) << "item " << i;
}

// A caller that stops half-way (an error in its own loop) leaves no thread
// behind and no check starts after the owner is gone.
TEST(CheckAhead, StoppingEarlyWaitsForTheItemsInHand) {
    std::atomic<int> started{0}, finished{0};
    {
        CheckAhead ahead(
            100,
            [&](size_t) {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
                return true;
            },
            true);
        EXPECT_TRUE(ahead.result(0));
        EXPECT_TRUE(ahead.result(1));
    }
    const int atEnd = finished.load();
    EXPECT_EQ(started.load(), atEnd) << "every check that started had ended";
    EXPECT_LE(atEnd, int(2 + 2 * kMaxCheckThreads)) << "the threads stopped taking items";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(started.load(), atEnd) << "no check starts after the owner is gone";
}

}  // namespace
}  // namespace vdl
