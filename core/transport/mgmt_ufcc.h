// UFCC, the unreliable control channel manager: an SCP client instance on unreliable media
// channel 9 of the data manager, for imaging control messages (user 2); a full transmit queue loses
// its oldest packet to the newest, and the INVITE is repeated every 500 ms.
//
// A user number is the SCP channel number (0 to 5). A user connects after the session
// is open and receives its events through its callback: 16 an APDU is complete (read it with
// quil_mgmt_ufcc_recv), 32 the channel is open, 64 the open timed out (30 s), 128 the channel was
// reset. Events caused by received packets come on the receive thread "Vorna-MgmtUFCC", time-outs
// on the virtual-timer thread; the open, time-out and reset events are delivered with the SCP
// channel's lock held, so their callbacks post to their own thread rather than call back.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"
#include "core/transport/scp.h"

enum : uint32_t {
    QUIL_MGMT_UFCC_USERS = 6,
    QUIL_MGMT_UFCC_MAX_APDU = 450,
    QUIL_MGMT_UFCC_MEDIA_CHANNEL = 9,
    QUIL_MGMT_UFCC_EVENT_APDU = 16,
    QUIL_MGMT_UFCC_EVENT_OPEN = 32,
    QUIL_MGMT_UFCC_EVENT_OPEN_TIMEOUT = 64,
    QUIL_MGMT_UFCC_EVENT_RESET = 128,
};

// -503 when already initialised. Needs SCP, the virtual timers and the data manager; their
// failures stop the process.
QUIL_NODISCARD int32_t quil_mgmt_ufcc_init();
void quil_mgmt_ufcc_exit();
// The result of opening the user's SCP channel; -501 for a user beyond the manager's.
QUIL_NODISCARD int32_t quil_mgmt_ufcc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                                   void* argument);
QUIL_NODISCARD int32_t quil_mgmt_ufcc_sess_reset(uint32_t user);
// -501 (sent 0) above 450 bytes, -503 (sent 0) without an MTU, -502 for a null buffer,
// -501 for a user beyond the manager's; otherwise SCP's result (-503 unless open).
QUIL_NODISCARD int32_t quil_mgmt_ufcc_send(uint32_t user, const uint8_t* buffer, uint32_t length,
                                           uint32_t* sent);
// The oldest complete APDU (or its next part); -506 when none waits.
QUIL_NODISCARD int32_t quil_mgmt_ufcc_recv(uint32_t user, uint8_t* buffer, uint32_t size,
                                           uint32_t* length, uint32_t* more);
QUIL_NODISCARD int32_t quil_mgmt_ufcc_apdu_flush(uint32_t user);
