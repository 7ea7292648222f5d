#pragma once
// Download rates, pure: the rate measured over the last seconds and the time
// left that follows from it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vdl {

using RateClock = std::chrono::steady_clock;

// The bytes received so far, sampled at most every kRateSampleStep. The rate
// spans the samples of the last kRateWindowLongest and is known only once they
// cover kRateWindowShortest: a first second's guess can be wild by a factor of ten.
inline constexpr std::chrono::milliseconds kRateSampleStep{500};
inline constexpr std::chrono::seconds kRateWindowShortest{10};
inline constexpr std::chrono::seconds kRateWindowLongest{20};

struct RateWindow {
    struct Sample {
        RateClock::time_point at;
        int64_t bytes = 0;
    };
    std::deque<Sample> samples;  // oldest first
    int64_t latest = 0;          // the bytes at the last call of noteBytes
};

// Records that `bytes` have been received in all at `now`.
void noteBytes(RateWindow& w, RateClock::time_point now, int64_t bytes);
// Bytes per second over the last 10 to 20 s up to `now`, or none while the
// samples cover less than 10 s (at the start, or after a pause or a stall).
std::optional<double> smoothedRate(const RateWindow& w, RateClock::time_point now);

// "12 min left", "3 h 05 min left", "over 99 h left"; "less than 1 min left";
// "estimating time left" while the rate is not known (or nothing arrives).
// Empty when nothing is left.
std::string timeLeftText(std::optional<double> bytesPerSecond, int64_t remaining);

// A token bucket for a byte rate shared by several transfers. Tokens accrue
// with time up to kBucketBurst of the rate, and a transfer reads no more than
// a quarter of that at a time: the rate stays smooth, never bursts of a second.
inline constexpr std::chrono::milliseconds kBucketBurst{100};
inline constexpr int64_t kBucketMinStep = 1024;

struct TokenBucket {
    int64_t bytesPerSecond = 0;  // 0: no limit
    double tokens = 0;
    RateClock::time_point last{};
    bool started = false;
};

// Changes the rate from `now` on; the tokens held are kept, cut to the new burst.
void setBucketRate(TokenBucket& b, int64_t bytesPerSecond, RateClock::time_point now);
// The most a transfer may read at once at the bucket's rate (`want` without a limit).
int64_t bucketStep(const TokenBucket& b, int64_t want);
// Takes bucketStep(want) bytes' worth of tokens and returns that count, or
// returns 0 and takes nothing when the bucket does not hold them yet.
int64_t bucketTake(TokenBucket& b, RateClock::time_point now, int64_t want);
// Gives back tokens taken for bytes that did not arrive.
void bucketGiveBack(TokenBucket& b, int64_t bytes);
// How long until bucketTake(want) succeeds (zero when it would now).
std::chrono::nanoseconds bucketWait(TokenBucket& b, RateClock::time_point now, int64_t want);

}  // namespace vdl
