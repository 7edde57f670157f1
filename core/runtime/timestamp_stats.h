// Statistics of received media time stamps against the local monotonic clock.
//
// Stamps on the wire are 7-bit counters in 4-ms units, so they wrap every 512 ms; each is
// unwrapped to the candidate time that lies within 256 ms of its arrival, counted in
// milliseconds from a base time that the first stamp of the process fixes for every instance.
#pragma once

#include <cstdint>

namespace vorna {

class TimestampStats {
public:
    struct Report {
        int64_t count;
        int64_t backwards;
        int64_t minimumOffset;  // milliseconds
        int64_t maximumOffset;
        int64_t average;
        int64_t jitter;
    };

    // stamp: the 7-bit counter; now: monotonic clock in nanoseconds. Returns the unwrapped stamp
    // in milliseconds.
    uint32_t addTimestamp(uint32_t stamp, int64_t now);
    // Records one sample of an already unwrapped stamp (milliseconds).
    void addOffset(uint32_t unwrapped, int64_t now);
    Report report(bool reset);

    // The base time is shared by the whole process; tests start each case afresh.
    static void resetBaseForTesting();

private:
    static constexpr int64_t kOffsetMinimumStart = 500;
    static constexpr int64_t kOffsetMaximumStart = -500;

    void clear();

    bool started_ = false;
    int64_t count_ = 0;
    int64_t backwards_ = 0;
    int64_t minimum_ = kOffsetMinimumStart;
    int64_t maximum_ = kOffsetMaximumStart;
    int64_t average_ = 0;
    int64_t jitter_ = 0;
    int64_t sum_ = 0;
    uint32_t previous_ = 0;
};

}  // namespace vorna
