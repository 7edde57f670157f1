// Events of the session state machine (private to core/api).
#pragma once

#include <cstdint>

namespace vorna::session {

enum SessionEventId : uint32_t {
    EVENT_CLIENT_OPEN = 0,
    EVENT_ACTIVATE = 1,
    EVENT_RESET = 2,
    EVENT_TEARDOWN_DONE = 3,
    EVENT_SSIG_OPEN = 4,
    EVENT_SSIG_OPEN_TIMEOUT = 5,
    EVENT_SSIG_OPEN_INVALID = 6,
    EVENT_SSIG_RESET = 7,
    EVENT_SSIG_CLOSED = 8,
    EVENT_SSIG_LOST = 9,
    EVENT_VORNA_DATA_OPEN = 10,
    EVENT_VORNA_DATA_OPEN_TIMEOUT = 11,
    EVENT_VORNA_DATA_LOST = 12,
    EVENT_VORNA_DATA_CLOSED = 13,
    EVENT_VORNA_DATA_ACTIVE = 14,
    EVENT_VORNA_DATA_RESET = 15,
    EVENT_USB_OPEN = 21,
    EVENT_USB_OPEN_TIMEOUT = 22,
    EVENT_USB_ACTIVE = 23,
    EVENT_USB_RESET = 24,
    EVENT_KMP_OPEN = 25,
    EVENT_KMP_OPEN_TIMEOUT = 26,
    EVENT_KMP_ACTIVE = 27,
    EVENT_KMP_RESET = 28,
    EVENT_IMG_OPEN = 29,
    EVENT_IMG_OPEN_TIMEOUT = 30,
    EVENT_IMG_ACTIVE = 31,
    EVENT_IMG_RESET = 32,
    EVENT_HDA_OPEN = 33,
    EVENT_HDA_OPEN_TIMEOUT = 34,
    EVENT_HDA_ACTIVE = 35,
    EVENT_HDA_RESET = 36,
    EVENT_DDC_OPEN = 37,
    EVENT_DDC_OPEN_TIMEOUT = 38,
    EVENT_DDC_ACTIVE = 39,
    EVENT_DDC_RESET = 40,
    EVENT_DESKTOP_OPEN = 41,
    EVENT_DESKTOP_ACTIVE = 42,
    EVENT_DESKTOP_RESET = 43,
    EVENT_COLLABORATION_OPEN = 44,
    EVENT_COLLABORATION_ACTIVATE = 45,
    EVENT_COLLABORATION_RESET = 46,
    EVENT_VCHAN_OPEN = 54,
    EVENT_VCHAN_OPEN_TIMEOUT = 55,
    EVENT_VCHAN_ACTIVE = 56,
    EVENT_VCHAN_RESET = 57,
    EVENT_STANDBY = 58,
    EVENT_IMG_STANDBY_ON = 59,
    EVENT_IMG_STANDBY_OFF = 60,
    EVENT_HDA_STANDBY_ON = 61,
    EVENT_HDA_STANDBY_OFF = 62,
    EVENT_RECONNECT_TICK = 63,
    EVENT_RECONNECT_CANCEL = 64,
    EVENT_PING_DROPOUT = 65,
    EVENT_PING_RECOVERY = 66,
    EVENT_RECONNECT_IMMEDIATE = 67,
    // The wait before a gateway fail-over attempt has passed (value: the attempt it
    // belongs to); the wait is a timer so that a disconnect is handled during it.
    EVENT_GATEWAY_WAIT_DONE = 68,
};

// "EVENT_USB_OPEN" and so on; "EVENT_UNKNOWN" for ids without a name.
const char* sessionEventName(uint32_t id);

// An event record; a zero-filled record with only the id set is the normal form.
struct SessionEvent {
    uint32_t id = 0;
    uint32_t value = 0;  // a disconnect cause, a cancel reason or a standby mask
    int64_t lossTimeNs =
        0;  // EVENT_VORNA_DATA_LOST: when the peer stopped answering (managerClockNowNs)
    bool timePresent = false;
    uint32_t opensBefore = 0;        // sessions opened when it was queued (set by the queue)
    uint32_t endsBefore = 0;         // session ends reported when it was queued (likewise)
    bool endedReconnecting = false;  // EVENT_RESET: its caller ended reconnecting mode
    uint32_t reconnectMode = 0;      // EVENT_RECONNECT_CANCEL: the reconnecting mode it ends
};

// One manager bit and the event it becomes, in the order the bits are examined.
struct EventBit {
    uint32_t bit;
    SessionEventId event;
};

}  // namespace vorna::session
