// vorna_client_control_channel_check: one APDU there and back over the session's reliable
// control channel, on the user slot no module of the library connects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/api/vorna_client.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"
#include "core/transport/mgmt_fcc.h"

namespace {

constexpr uint32_t kFreeUser = 5;  // the slot the library's own modules leave free

// The events of the checked slot, as the channel's threads report them.
struct SlotEvents {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t seen = 0;  // QUIL_MGMT_FCC_EVENT_* bits so far

    static constexpr uint32_t kEnding =
        QUIL_MGMT_FCC_EVENT_OPEN_TIMEOUT | QUIL_MGMT_FCC_EVENT_RESET;

    // On the channel's threads, some with the channel's lock held: only note and wake.
    static void report(void* argument, uint32_t event, uint32_t /*value*/) {
        auto* self = static_cast<SlotEvents*>(argument);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen |= event;
        self->changed.notify_all();
    }

    // Waits for `wanted`; an open time-out or a reset ends the wait early. The bits seen.
    uint32_t waitFor(uint32_t wanted, std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_until(guard, until, [&] { return (seen & (wanted | kEnding)) != 0; });
        return seen;
    }

    // Once a connect has returned: a reset or open time-out reported until then ended an
    // earlier check's connect, whose pending reset the slot reports when that open ends. This
    // connect ends only by its own reset or its 30 s invitation time-out, both later; the
    // channel reports under its lock, which the connect took after any earlier report.
    void forgetEarlierEndings() {
        std::lock_guard<std::mutex> guard(lock);
        seen &= ~kEnding;
    }
};

int32_t exchange(SlotEvents& events, const uint8_t* apdu, uint32_t length, uint8_t* reply,
                 uint32_t capacity, uint32_t* replyLength,
                 std::chrono::steady_clock::time_point until) {
    if ((events.waitFor(QUIL_MGMT_FCC_EVENT_OPEN, until) & QUIL_MGMT_FCC_EVENT_OPEN) == 0)
        return QUIL_ERR_TIMEOUT;
    uint32_t sent = 0;
    if (const int32_t result = quil_mgmt_fcc_send(kFreeUser, apdu, length, &sent);
        result != QUIL_OK)
        return result;
    if ((events.waitFor(QUIL_MGMT_FCC_EVENT_APDU, until) & QUIL_MGMT_FCC_EVENT_APDU) == 0)
        return QUIL_ERR_TIMEOUT;
    uint32_t more = 0;
    const int32_t result = quil_mgmt_fcc_recv(kFreeUser, reply, capacity, replyLength, &more);
    if (result != QUIL_OK) return result;
    return more != 0 ? QUIL_ERR_NO_ROOM : QUIL_OK;
}

// One slot, so one check at a time; its event record lives as long as the library, since a
// slot reset while it still opens is reported when the open ends, after the check returned.
std::mutex gCheckLock;
SlotEvents gSlot;

int32_t checkControlChannel(const uint8_t* apdu, uint32_t length, uint8_t* reply, uint32_t capacity,
                            uint32_t* replyLength, uint32_t timeoutMs) {
    if (apdu == nullptr || reply == nullptr || replyLength == nullptr) return QUIL_ERR_NULL_PTR;
    *replyLength = 0;
    if (length == 0 || length > QUIL_MGMT_FCC_MAX_APDU) return QUIL_ERR_INVALID_ARG;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::lock_guard<std::mutex> oneAtATime(gCheckLock);
    {
        std::lock_guard<std::mutex> guard(gSlot.lock);
        gSlot.seen = 0;
    }
    if (const int32_t result = quil_mgmt_fcc_sess_connect(kFreeUser, &SlotEvents::report, &gSlot);
        result != QUIL_OK)
        return result;
    gSlot.forgetEarlierEndings();
    const int32_t result = exchange(gSlot, apdu, length, reply, capacity, replyLength, until);
    (void)quil_mgmt_fcc_sess_reset(kFreeUser);
    return result;
}

}  // namespace

int32_t vorna_client_control_channel_check(const uint8_t* apdu, uint32_t length, uint8_t* reply,
                                           uint32_t capacity, uint32_t* reply_length,
                                           uint32_t timeout_ms) {
    return vorna::runtime::guardExport(__func__, [&] {
        return checkControlChannel(apdu, length, reply, capacity, reply_length, timeout_ms);
    });
}
