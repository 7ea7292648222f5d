/*
 * Measures a download's rate from timed byte counts, words the time left, and limits transfers
 * with a token bucket. noteBytes feeds the window that smoothedRate reads, and its result goes to
 * timeLeftText. For the bucket, bucketTake either grants a step or returns 0, and bucketWait then
 * tells how long to hold off. Nothing here locks, so threads that share a window or bucket must
 * take turns.
 */
#include "base/rate.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vdl {

void noteBytes(RateWindow& w, RateClock::time_point now, int64_t bytes) {
    // Updated even when no sample is added, so the rate includes bytes newer than the last sample.
    w.latest = bytes;
    if (w.samples.empty() || now - w.samples.back().at >= kRateSampleStep) w.samples.push_back({now, bytes});
    // One sample at or beyond the longest window stays: it is what a window
    // that has just filled is measured from.
    while (w.samples.size() > 1 && now - w.samples[1].at >= kRateWindowLongest) w.samples.pop_front();
}

std::optional<double> smoothedRate(const RateWindow& w, RateClock::time_point now) {
    // The oldest sample no older than the longest window.
    const RateWindow::Sample* base = nullptr;
    for (const RateWindow::Sample& s : w.samples)
        if (now - s.at <= kRateWindowLongest) {
            base = &s;
            break;
        }
    // This also keeps the divisor below at 10 s or more.
    if (!base || now - base->at < kRateWindowShortest) return std::nullopt;
    const double seconds = std::chrono::duration<double>(now - base->at).count();
    return double(w.latest - base->bytes) / seconds;
}

std::string timeLeftText(std::optional<double> bytesPerSecond, int64_t remaining) {
    if (remaining <= 0) return "";
    // Written as a negated >= so that NaN lands here too.
    if (!bytesPerSecond || !(*bytesPerSecond >= 1)) return "estimating time left";
    const double seconds = double(remaining) / *bytesPerSecond;
    if (seconds < 60) return "less than 1 min left";
    // 359940 s is 99 h 59 min; anything longer would round up to 100 h.
    if (seconds > (99.0 * 60 + 59) * 60) return "over 99 h left";
    // Whole minutes, rounded up: "1 min left" is never said with two to go.
    const long long minutes = static_cast<long long>(std::ceil(seconds / 60));
    if (minutes < 60) return format("%lld min left", minutes);
    return format("%lld h %02lld min left", minutes / 60, minutes % 60);
}

namespace {

double burstOf(int64_t bytesPerSecond) {
    // At 1000000 bytes/s the burst is 100000 and a step 25000. Below 40960 bytes/s the floor of
    // 4096 applies, which keeps the largest step at 1024.
    return std::max<double>(double(kBucketMinStep) * 4,
                            double(bytesPerSecond) * std::chrono::duration<double>(kBucketBurst).count());
}

void refill(TokenBucket& b, RateClock::time_point now) {
    // The first call only starts the clock; there is no earlier time to credit.
    if (!b.started) {
        b.started = true;
        b.last = now;
        return;
    }
    if (now <= b.last) return;
    b.tokens = std::min(burstOf(b.bytesPerSecond),
                        b.tokens + double(b.bytesPerSecond) * std::chrono::duration<double>(now - b.last).count());
    b.last = now;
}

}  // namespace

void setBucketRate(TokenBucket& b, int64_t bytesPerSecond, RateClock::time_point now) {
    if (bytesPerSecond == b.bytesPerSecond) return;
    // Credits the time already passed at the old rate. Coming from no limit, that adds nothing.
    refill(b, now);
    b.bytesPerSecond = std::max<int64_t>(0, bytesPerSecond);
    b.tokens = std::min(b.tokens, burstOf(b.bytesPerSecond));
}

int64_t bucketStep(const TokenBucket& b, int64_t want) {
    if (b.bytesPerSecond <= 0) return want;
    return std::min<int64_t>(want, static_cast<int64_t>(burstOf(b.bytesPerSecond) / 4));
}

int64_t bucketTake(TokenBucket& b, RateClock::time_point now, int64_t want) {
    const int64_t step = bucketStep(b, want);
    if (b.bytesPerSecond <= 0) return step;
    refill(b, now);
    if (b.tokens < double(step)) return 0;
    b.tokens -= double(step);
    return step;
}

void bucketGiveBack(TokenBucket& b, int64_t bytes) {
    if (b.bytesPerSecond <= 0 || bytes <= 0) return;
    b.tokens = std::min(burstOf(b.bytesPerSecond), b.tokens + double(bytes));
}

std::chrono::nanoseconds bucketWait(TokenBucket& b, RateClock::time_point now, int64_t want) {
    if (b.bytesPerSecond <= 0) return {};
    refill(b, now);
    const double missing = double(bucketStep(b, want)) - b.tokens;
    if (missing <= 0) return {};
    // For a step of 25000 with 5000 tokens held at 1000000 bytes/s, 20000 are missing: 20 ms.
    // Rounding up avoids waking too early.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(missing * 1e9 / double(b.bytesPerSecond))));
}

}  // namespace vdl
