#include "core/runtime/timestamp_stats.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace vorna {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kTickNs = 4 * kNsPerMs;  // one counter step
constexpr int64_t kTicksPerWrap = 128;     // a 7-bit counter
constexpr int64_t kWrapNs = kTicksPerWrap * kTickNs;
constexpr int64_t kHalfWrapNs = kWrapNs / 2;
constexpr int64_t kNoBase = std::numeric_limits<int64_t>::min();

std::atomic<int64_t> g_base{kNoBase};

// Sets the base once in the process; concurrent first calls agree on one value.
int64_t baseTime(int64_t candidate) {
    int64_t base = g_base.load(std::memory_order_acquire);
    if (base == kNoBase &&
        !g_base.compare_exchange_strong(base, candidate, std::memory_order_acq_rel)) {
        return base;  // another instance was first
    }
    return base == kNoBase ? candidate : base;
}

}  // namespace

uint32_t TimestampStats::addTimestamp(uint32_t stamp, int64_t now) {
    const int64_t base = baseTime(now - int64_t{stamp} * kTickNs);
    if (!started_ && stamp == 0) {
        addOffset(0, now);
        return 0;
    }
    started_ = true;
    int64_t periods = (now - base) / kWrapNs;
    const int64_t predicted = base + (periods * kTicksPerWrap + stamp) * kTickNs;
    if (now - predicted > kHalfWrapNs) {
        ++periods;
    } else if (periods != 0 && predicted - now > kHalfWrapNs) {
        --periods;
    }
    const auto unwrapped = static_cast<uint32_t>((periods * kTicksPerWrap + stamp) * 4);
    addOffset(unwrapped, now);
    return unwrapped;
}

void TimestampStats::addOffset(uint32_t unwrapped, int64_t now) {
    const int64_t base = baseTime(now - int64_t{unwrapped} * kNsPerMs);
    ++count_;
    const int64_t offset = (now - base - int64_t{unwrapped} * kNsPerMs) / kNsPerMs;
    if (unwrapped < previous_) {
        ++backwards_;
    }
    minimum_ = std::min(minimum_, offset);
    maximum_ = std::max(maximum_, offset);
    sum_ += offset;
    previous_ = unwrapped;
}

TimestampStats::Report TimestampStats::report(bool reset) {
    if (count_ == 0) {
        return {0, 0, kOffsetMinimumStart, kOffsetMaximumStart, 0, 0};
    }
    average_ = sum_ / count_;
    jitter_ = std::max(average_ - minimum_, maximum_ - average_);
    const Report result{count_, backwards_, minimum_, maximum_, average_, jitter_};
    if (reset) {
        clear();
    }
    return result;
}

void TimestampStats::clear() {
    count_ = 0;
    backwards_ = 0;
    average_ = 0;
    jitter_ = 0;
    sum_ = 0;
    minimum_ = kOffsetMinimumStart;
    maximum_ = kOffsetMaximumStart;
}

void TimestampStats::resetBaseForTesting() {
    g_base.store(kNoBase, std::memory_order_release);
}

}  // namespace vorna
