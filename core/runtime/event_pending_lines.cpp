#include "core/runtime/event_pending_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vorna::runtime {

// A slot is written whole by the put() that fills it before anything reads it, so the slots are
// left as the allocator gives them: the pages of those no line reaches are never touched.
EventPendingLines::EventPendingLines() : slots_(std::make_unique_for_overwrite<Slot[]>(kSlots)) {}

void EventPendingLines::clear() {
    read_ = write_ = count_ = 0;
}

void EventPendingLines::put(std::string_view line) {
    if (count_ == kMaxPending) {
        Slot& newest = slots_[(write_ + kSlots - 1) % kSlots];
        ++newest.uses;
        int n = std::snprintf(newest.text, sizeof newest.text,
                              "Event logger dropped %2d log messages.\r\n",
                              static_cast<int>(newest.uses));
        newest.length = static_cast<uint32_t>(std::clamp(n, 0, QUIL_EVENT_TEXT_SIZE - 1));
        return;
    }
    Slot& slot = slots_[write_];
    size_t length = std::min(line.size(), sizeof slot.text - 1);
    std::memcpy(slot.text, line.data(), length);
    slot.text[length] = '\0';
    slot.length = static_cast<uint32_t>(length);
    slot.uses = 1;
    write_ = (write_ + 1) % kSlots;
    ++count_;
}

size_t EventPendingLines::peek(std::span<std::span<const char>> out) const {
    size_t n = std::min<size_t>(out.size(), count_);
    for (size_t i = 0; i < n; ++i) {
        const Slot& slot = slots_[(read_ + i) % kSlots];
        out[i] = {slot.text, slot.length};
    }
    return n;
}

void EventPendingLines::pop(size_t n) {
    n = std::min<size_t>(n, count_);
    for (size_t i = 0; i < n; ++i) {
        slots_[read_].uses = 0;
        read_ = (read_ + 1) % kSlots;
    }
    count_ -= static_cast<uint32_t>(n);
}

}  // namespace vorna::runtime
