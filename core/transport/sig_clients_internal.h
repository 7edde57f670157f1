// What the two signalling sub-clients share: the session table, sending and receiving on the
// channel's connection, the INVITE and the user messages.
#pragma once

#include <cstdint>

#include "core/runtime/event_log.h"
#include "core/transport/sig_apdu.h"
#include "core/transport/sig_clients.h"

#define SSIG_CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SSIG, level, code, __VA_ARGS__)

namespace vorna::ssig {

enum ClientMessage : uint32_t {
    MSG_TIMEOUT = 2,
    MSG_PEER_ALLOCATION = 5,
    MSG_CLOSED_LOCALLY = 6,
    MSG_CLOSED_REMOTELY = 7,
    MSG_CLOSURE_CAUSE = 8,
    MSG_LOST = 10,
    MSG_ESTABLISHED = 11,
};

const quil_ssig_client_session& session();
quil_ssig_client_params params();
quil_vsdp_session* vsdp();

// 0, or -503 when the connection is no longer active.
int32_t sendBytes(quil_ssig_chan* chan, const void* data, uint32_t length);
int32_t sendBye(quil_ssig_chan* chan, uint32_t cause);
int32_t sendAck(quil_ssig_chan* chan);
// Writes and sends INVITE with the offer: 0, or the failure.
int32_t sendInvite(quil_ssig_chan* chan, const char* state);
// Receives one unit into the build buffer: 0 with its length. A unit larger than the buffer is
// read to its end, dropped and wiped from the buffer: QUIL_ERR_NO_ROOM.
int32_t receiveUnit(quil_ssig_chan* chan, uint32_t* length);
// Wipes a unit received in place in the build buffer once it is done with: an INVITE_OK's
// answer carries the host's key, whether the state reads it or has no use for it.
void wipeUnit(quil_ssig_chan* chan, uint32_t length);

void restartTimer(quil_vtimer timer, uint32_t seconds);
void stopTimer(quil_vtimer timer);

void userMessage(uint32_t id, const char* text);
// A message that names the target host, the MAC address and the PRI number.
void userMessageWithPeer(uint32_t id);
void causeMessage(uint32_t cause);
// Logs a NOT_ACCEPTABLE APDU of `length` bytes received in `state` and tells the user the
// peer could not be allocated.
void reportDeclined(uint32_t length, const char* state);

// Ends the sub-client with an outcome.
void finish(quil_ssig_chan* chan, uint32_t mask, uint32_t cause, uint32_t status);

}  // namespace vorna::ssig
