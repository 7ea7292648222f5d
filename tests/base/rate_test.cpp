#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/rate.h"

namespace vdl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimeLeft, Text) {
    struct Case {
        std::optional<double> rate;
        int64_t remaining;
        const char* text;
    } cases[] = {
        {std::nullopt, 1000, "estimating time left"},
        {0.0, 1000, "estimating time left"},
        {0.5, 1000, "estimating time left"},
        {-10.0, 1000, "estimating time left"},
        {1000.0, 0, ""},
        {std::nullopt, -5, ""},
        {1000.0, 1, "less than 1 min left"},
        {1000.0, 59'999, "less than 1 min left"},
        {1000.0, 60'000, "1 min left"},
        {1000.0, 60'001, "2 min left"},
        {1000.0, 3'540'000, "59 min left"},
        {1000.0, 3'540'001, "1 h 00 min left"},
        {1000.0, 3'600'000, "1 h 00 min left"},
        {1000.0, 3'660'000, "1 h 01 min left"},
        {1e6, 17'000'000'000, "4 h 44 min left"},
        {1000.0, 359'940'000, "99 h 59 min left"},
        {1000.0, 359'940'001, "over 99 h left"},
        {1.0, INT64_MAX, "over 99 h left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.rate ? *c.rate : -1) << " B/s, " << c.remaining << " B");
        EXPECT_EQ(timeLeftText(c.rate, c.remaining), c.text);
    }
}

// A simulated clock: bytes arrive at steps of `every`, the rate is asked at the end.
struct Run {
    milliseconds every;
    milliseconds length;
    int64_t bytesPerStep;
};
std::optional<double> rateAfter(RateWindow& w, RateClock::time_point& now, int64_t& total, Run r) {
    for (milliseconds t{0}; t < r.length; t += r.every) {
        now += r.every;
        total += r.bytesPerStep;
        noteBytes(w, now, total);
    }
    return smoothedRate(w, now);
}

TEST(SmoothedRate, KnownAfterTenSecondsAndSpanningTwentyAtMost) {
    RateWindow w;
    RateClock::time_point now{};
    int64_t total = 0;
    noteBytes(w, now, 0);
    // 1 MB/s in 100 ms steps: unknown for the first ten seconds.
    EXPECT_FALSE(rateAfter(w, now, total, {milliseconds(100), milliseconds(9900), 100'000}));
    auto rate = rateAfter(w, now, total, {milliseconds(100), milliseconds(100), 100'000});
    ASSERT_TRUE(rate);
    EXPECT_NEAR(*rate, 1e6, 1e6 * 0.01);
    // The rate halves: after twenty seconds more nothing of the first rate is left.
    rate = rateAfter(w, now, total, {milliseconds(100), milliseconds(5000), 50'000});
    ASSERT_TRUE(rate);
    EXPECT_GT(*rate, 0.5e6 * 1.05);
    EXPECT_LT(*rate, 1e6 * 0.95);
    rate = rateAfter(w, now, total, {milliseconds(100), milliseconds(20000), 50'000});
    ASSERT_TRUE(rate);
    EXPECT_NEAR(*rate, 0.5e6, 0.5e6 * 0.03);
    // A few samples kept, not one per call.
    EXPECT_LE(w.samples.size(), 42u);
}

TEST(SmoothedRate, AStallOrAPauseMakesItUnknownAgain) {
    RateWindow w;
    RateClock::time_point now{};
    int64_t total = 0;
    noteBytes(w, now, 0);
    ASSERT_TRUE(rateAfter(w, now, total, {milliseconds(250), seconds(30), 250'000}));
    // Nothing arrives: the rate falls as the window slides, then is unknown.
    auto falling = smoothedRate(w, now + seconds(5));
    ASSERT_TRUE(falling);
    EXPECT_LT(*falling, 1e6 * 0.8);
    EXPECT_FALSE(smoothedRate(w, now + seconds(21)));
    // Bytes again after a long pause: unknown for ten seconds, then the new rate.
    now += seconds(60);
    noteBytes(w, now, total);
    EXPECT_FALSE(rateAfter(w, now, total, {milliseconds(250), milliseconds(9750), 5'000}));
    auto rate = rateAfter(w, now, total, {milliseconds(250), milliseconds(250), 5'000});
    ASSERT_TRUE(rate);
    EXPECT_NEAR(*rate, 20'000, 20'000 * 0.01);
}

TEST(SmoothedRate, FewCallsStillMeasure) {
    // Calls only every three seconds (a slow line's chunks): still a rate after ten.
    RateWindow w;
    RateClock::time_point now{};
    int64_t total = 0;
    noteBytes(w, now, 0);
    auto rate = rateAfter(w, now, total, {seconds(3), seconds(12), 3000});
    ASSERT_TRUE(rate);
    EXPECT_DOUBLE_EQ(*rate, 1000);
}

// Connections that read as fast as the bucket lets them, on a simulated clock:
// each asks for `want` bytes, and when refused comes back after bucketWait.
// Returns the bytes granted in each 100 ms of the run; `rateAt` may change the
// rate as the run goes on.
std::vector<int64_t> runBucket(TokenBucket& b, int connections, int64_t want, milliseconds length,
                               const std::function<int64_t(milliseconds)>& rateAt) {
    const RateClock::time_point start{};
    std::vector<RateClock::time_point> ready(size_t(connections), start);
    std::vector<int64_t> per100ms(size_t(length / milliseconds(100)), 0);
    for (;;) {
        const size_t c = size_t(std::min_element(ready.begin(), ready.end()) - ready.begin());
        const RateClock::time_point now = ready[c];
        const auto t = std::chrono::duration_cast<milliseconds>(now - start);
        if (t >= length) break;
        setBucketRate(b, rateAt(t), now);
        if (int64_t got = bucketTake(b, now, want)) {
            per100ms[size_t(t / milliseconds(100))] += got;
            // A short read: what did not arrive goes back.
            if (got > 4096) bucketGiveBack(b, got / 8);
            per100ms[size_t(t / milliseconds(100))] -= got > 4096 ? got / 8 : 0;
            ready[c] = now + std::chrono::microseconds(10);
        } else {
            const auto wait = bucketWait(b, now, want);
            EXPECT_GT(wait.count(), 0);
            ready[c] = now + wait;
        }
    }
    return per100ms;
}

int64_t sum(const std::vector<int64_t>& v, size_t from, size_t to) {
    int64_t s = 0;
    for (size_t i = from; i < to; ++i) s += v[i];
    return s;
}

TEST(TokenBucket, SharedRateHoldsOverTheRunAndInEveryTenthOfASecond) {
    struct Case {
        int connections;
        int64_t rate;
        int64_t want;
    } cases[] = {{4, 256 * 1024, 1 << 20}, {1, 256 * 1024, 1 << 20}, {8, 64 * 1024, 1 << 20},
                 {4, 50 * 1024 * 1024, 1 << 20}, {2, 10 * 1024, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.connections << " connections at " << c.rate << " B/s");
        TokenBucket b;
        const auto per = runBucket(b, c.connections, c.want, seconds(10), [&](milliseconds) { return c.rate; });
        const int64_t total = sum(per, 0, per.size());
        EXPECT_NEAR(double(total), double(c.rate) * 10, double(c.rate) * 10 * 0.02);
        // Smooth: no tenth of a second takes more than its share and the burst.
        const double burst = std::max(4096.0, double(c.rate) * 0.1);
        for (size_t i = 0; i < per.size(); ++i) ASSERT_LE(double(per[i]), double(c.rate) * 0.1 + burst + 1) << i;
        // A transfer reads at most a quarter of the burst at a time.
        EXPECT_LE(bucketStep(b, c.want), int64_t(burst / 4));
    }
}

TEST(TokenBucket, ARateChangedMidwayTakesEffectAtOnce) {
    TokenBucket b;
    const int64_t before = 1024 * 1024, after = 128 * 1024;
    const auto per = runBucket(b, 4, 1 << 20, seconds(10),
                               [&](milliseconds t) { return t < seconds(5) ? before : after; });
    EXPECT_NEAR(double(sum(per, 0, 50)), before * 5.0, before * 5.0 * 0.02);
    // Within the first tenth of a second after the change, the new rate holds.
    EXPECT_LE(double(per[50]), after * 0.1 + before * 0.1 + 1);
    EXPECT_NEAR(double(sum(per, 51, 100)), after * 4.9, after * 4.9 * 0.02);
    // From no limit to a limit, and back.
    TokenBucket open;
    const auto free = runBucket(open, 2, 65536, seconds(1), [](milliseconds t) { return t < milliseconds(500) ? 0 : 100'000; });
    EXPECT_GT(sum(free, 0, 5), int64_t(1) << 30);  // no limit: every ask is granted
    EXPECT_NEAR(double(sum(free, 5, 10)), 50'000, 50'000 * 0.1);
}

TEST(TokenBucket, NoLimitGrantsEverythingAndNeverWaits) {
    TokenBucket b;
    RateClock::time_point now{};
    EXPECT_EQ(bucketTake(b, now, 1 << 20), 1 << 20);
    EXPECT_EQ(bucketWait(b, now, 1 << 20).count(), 0);
    setBucketRate(b, 1000, now);
    EXPECT_EQ(bucketTake(b, now, 1 << 20), 0);  // a new limit starts empty
    EXPECT_EQ(bucketWait(b, now, 1 << 20), std::chrono::nanoseconds(1'024'000'000));
    setBucketRate(b, 0, now);
    EXPECT_EQ(bucketTake(b, now, 777), 777);
}

}  // namespace
}  // namespace vdl
