// UHDC, the unreliable high-capacity channel manager: an SCP client instance on unreliable media
// channel 11 of the data manager, for messages of the keyboard/mouse manager (user 0), when the
// host accepts the channel.
//
// A user number is the SCP channel number (0 to 0). A user connects after the session
// is open and receives its events through its callback: 1 an APDU is complete (read it with
// quil_mgmt_uhdc_recv), 2 the channel is open, 4 the open timed out (30 s), 8 the channel was
// reset. Events caused by received packets come on the receive thread "Vorna-MgmtUHDC", time-outs
// on the virtual-timer thread; the open, time-out and reset events are delivered with the SCP
// channel's lock held, so their callbacks post to their own thread rather than call back.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"
#include "core/transport/scp.h"
#include "core/transport/vsdp.h"

enum : uint32_t {
    QUIL_MGMT_UHDC_USERS = 1,
    QUIL_MGMT_UHDC_MAX_APDU = 132096,
    QUIL_MGMT_UHDC_MEDIA_CHANNEL = 11,
    QUIL_MGMT_UHDC_EVENT_APDU = 1,
    QUIL_MGMT_UHDC_EVENT_OPEN = 2,
    QUIL_MGMT_UHDC_EVENT_OPEN_TIMEOUT = 4,
    QUIL_MGMT_UHDC_EVENT_RESET = 8,
};

// -503 when already initialised. Needs SCP, the virtual timers and the data manager; their
// failures stop the process. It also marks the channel present and supported in the
// local offer of the session context.
QUIL_NODISCARD int32_t quil_mgmt_uhdc_init();
void quil_mgmt_uhdc_exit();
// The result of opening the user's SCP channel; -501 for a user beyond the manager's.
QUIL_NODISCARD int32_t quil_mgmt_uhdc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                                   void* argument);
QUIL_NODISCARD int32_t quil_mgmt_uhdc_sess_reset(uint32_t user);
// -501 (sent 0) above 132096 bytes, -503 (sent 0) without an MTU, -502 for a null buffer,
// -501 for a user beyond the manager's; otherwise SCP's result (-503 unless open).
QUIL_NODISCARD int32_t quil_mgmt_uhdc_send(uint32_t user, const uint8_t* buffer, uint32_t length,
                                           uint32_t* sent);
// The oldest complete APDU (or its next part); -506 when none waits.
QUIL_NODISCARD int32_t quil_mgmt_uhdc_recv(uint32_t user, uint8_t* buffer, uint32_t size,
                                           uint32_t* length, uint32_t* more);

// What the manager reads and writes of the session context: the session description
// contexts, under the context's lock.
struct quil_mgmt_uhdc_session {
    void* context;
    void (*lock)(void* context);
    void (*unlock)(void* context);
    quil_vsdp_session* (*vsdp)(void* context);
};
// The session context of the next init and of quil_mgmt_uhdc_is_enabled (copied; null:
// none, the offer flags are then not set and the channel reads as not enabled).
void quil_mgmt_uhdc_set_session(const quil_mgmt_uhdc_session* session);
// Whether the host's answer enabled the channel.
bool quil_mgmt_uhdc_is_enabled();
