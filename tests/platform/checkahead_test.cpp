#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/checkahead.h"

namespace vdl {
namespace {

// What the checks saw: how often each item ran, on which thread, how far ahead of
// the caller and how many at once.
struct Watch {
    std::mutex m;
    std::vector<int> runs;
    std::vector<std::thread::id> threads;
    std::atomic<size_t> caller{0};
    std::atomic<int> inFlight{0};
    int mostAtOnce = 0;
    bool wentTooFar = false;

    explicit Watch(size_t n) : runs(n), threads(n) {}
    bool check(size_t i, std::chrono::milliseconds work) {
        int now = ++inFlight;
        {
            std::lock_guard lock(m);
            ++runs[i];
            threads[i] = std::this_thread::get_id();
            mostAtOnce = std::max(mostAtOnce, now);
            size_t at = caller.load();
            if (i < at || i > at + 1) wentTooFar = true;
        }
        std::this_thread::sleep_for(work);
        --inFlight;
        if (i % 5 == 4) throw std::runtime_error("unreadable");
        return i % 3 != 0;
    }
};

TEST(CheckAhead, GivesEveryResultInOrderCheckingEachItemOnceAndAtMostOneAhead) {
    for (bool parallel : {false, true}) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{11}}) {
            SCOPED_TRACE(testing::Message() << (parallel ? "parallel" : "in turn") << ", " << n << " items");
            Watch w(n);
            {
                CheckAhead ahead(n, [&](size_t i) { return w.check(i, std::chrono::milliseconds(30)); }, parallel);
                for (size_t i = 0; i < n; ++i) {
                    w.caller = i;
                    // An exception in a check counts as a failed check.
                    EXPECT_EQ(ahead.result(i), i % 3 != 0 && i % 5 != 4) << "item " << i;
                }
            }
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(w.runs[i], 1) << "item " << i;
            EXPECT_FALSE(w.wentTooFar);
            EXPECT_LE(w.mostAtOnce, 2);
            bool allOnCaller = true;
            for (auto id : w.threads) allOnCaller = allOnCaller && id == std::this_thread::get_id();
            if (!parallel || n == 1) {
                EXPECT_TRUE(allOnCaller);
            }
            if (parallel && n == 11 && std::thread::hardware_concurrency() >= 2) {
                EXPECT_FALSE(allOnCaller) << "a second thread took part";
                EXPECT_EQ(w.mostAtOnce, 2) << "two items were checked at once";
            }
        }
    }
}

// A caller that stops half-way (an error in its own loop) leaves no thread behind.
TEST(CheckAhead, StoppingEarlyWaitsForTheItemInHand) {
    std::atomic<int> finished{0};
    {
        CheckAhead ahead(
            100,
            [&](size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
                return true;
            },
            true);
        EXPECT_TRUE(ahead.result(0));
        EXPECT_TRUE(ahead.result(1));
    }
    int atEnd = finished.load();
    EXPECT_LE(atEnd, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(finished.load(), atEnd) << "no check runs after the owner is gone";
}

}  // namespace
}  // namespace vdl
