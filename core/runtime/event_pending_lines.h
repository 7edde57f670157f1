// File lines of the event log waiting for the disk: 5000 slots of 512 bytes, touched only by
// the writer thread (and by the stopping thread once the writer thread has ended).
//
// When the disk falls behind and the ring is full, further lines are merged into the newest
// slot, whose text becomes "Event logger dropped %2d log messages." with the number of lines
// merged (its own line included). That slot is counted as pending, so the notice is written
// even when no line follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/runtime/event_log.h"

namespace vorna::runtime {

class EventPendingLines {
public:
    static constexpr uint32_t kSlots = 5000;
    // Lines kept apart; one more slot holds the merged ones, and the slot of the write in
    // flight is never reused while the ring is full.
    static constexpr uint32_t kMaxPending = kSlots - 1;

    EventPendingLines();

    // Queues one line (at most 511 bytes, CR LF included).
    void put(std::string_view line);

    bool empty() const { return count_ == 0; }
    uint32_t count() const { return count_; }

    // Views of up to `max` oldest lines, in order; they stay valid until the next put().
    size_t peek(std::span<std::span<const char>> out) const;
    // Frees the `n` oldest lines.
    void pop(size_t n);

    void clear();

private:
    struct Slot {
        uint32_t uses;
        uint32_t length;
        char text[QUIL_EVENT_TEXT_SIZE];
    };

    std::unique_ptr<Slot[]> slots_;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    uint32_t count_ = 0;
};

}  // namespace vorna::runtime
