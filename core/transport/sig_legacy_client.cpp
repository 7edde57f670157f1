// The legacy signalling client: INVITE at once to a legacy host, then either BYE (data
// protocol version 2 on both ends) or a session kept alive by PING and PONG until BYE.
#include "core/transport/sig_clients_internal.h"

namespace vorna::ssig {
namespace {

constexpr uint32_t kPingWaitSeconds = 60;
constexpr uint32_t kByeSeconds = 1;

void fsm_legacy_client_invite(quil_ssig_chan* chan, uint32_t event);
void fsm_legacy_client_open(quil_ssig_chan* chan, uint32_t event);
void fsm_legacy_client_bye(quil_ssig_chan* chan, uint32_t event);

void end(quil_ssig_chan* chan) {
    chan->subclient = nullptr;
}

void endWith(quil_ssig_chan* chan, uint32_t mask, uint32_t cause) {
    chan->report_mask = mask;
    chan->cause = cause;
    end(chan);
}

void ignored(uint32_t event, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): event %s ignored", state,
                    quil_mgmt_ssig_event_name(event));
}

int32_t fsma_legacy_client_send_apdu_bye(quil_ssig_chan* chan, uint32_t cause, const char* state) {
    const int32_t rc = sendBye(chan, cause);
    restartTimer(chan->msg_timer, kByeSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending BYE APDU to peer", state);
    return rc;
}

int32_t fsma_legacy_client_send_apdu_bye_ok(quil_ssig_chan* chan, const char* state) {
    uint8_t apdu[QUIL_SSIG_APDU_HEADER_SIZE];
    uint32_t length = 0;
    mgmt_ssig_apdu_set_bye_ok(apdu, &length);
    const int32_t rc = sendBytes(chan, apdu, length);
    restartTimer(chan->msg_timer, kByeSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending BYE_OK APDU to peer", state);
    return rc;
}

void sendBare(quil_ssig_chan* chan, void (*writer)(uint8_t*, uint32_t*), const char* what) {
    uint8_t apdu[QUIL_SSIG_APDU_HEADER_SIZE];
    uint32_t length = 0;
    writer(apdu, &length);
    const int32_t rc = sendBytes(chan, apdu, length);
    // A lost connection reaches the channel as its own event.
    if (rc != 0) SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): %s not sent", __func__, what);
}

void enterBye(quil_ssig_chan* chan, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into bye", state);
    chan->subclient = fsm_legacy_client_bye;
}

// Sends BYE with the cause and enters bye, or ends when it cannot be sent.
void sayBye(quil_ssig_chan* chan, uint32_t cause, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): Sending to peer: BYE disconnect reason cause (0x%x)", state, cause);
    causeMessage(cause);
    if (fsma_legacy_client_send_apdu_bye(chan, cause, state) != 0) return end(chan);
    enterBye(chan, state);
}

bool receiveApdu(quil_ssig_chan* chan, uint32_t* length, uint32_t* type, const char* state) {
    const auto* apdu = reinterpret_cast<const uint8_t*>(chan->build_buffer);
    if (receiveUnit(chan, length) != 0 || mgmt_ssig_apdu_get_type(apdu, *length, type) != 0) {
        wipeUnit(chan, *length);  // a unit whose header does not read may still hold a key
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): receive error", state);
        return false;
    }
    return true;
}

const uint8_t* apduOf(quil_ssig_chan* chan) {
    return reinterpret_cast<const uint8_t*>(chan->build_buffer);
}

// An APDU that has no place in the state is dropped; it may be an INVITE_OK, key and all.
void unexpectedApdu(quil_ssig_chan* chan, uint32_t type, uint32_t length, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid Message or APDU = %d", state,
                    static_cast<int>(type));
    wipeUnit(chan, length);
}

void established(quil_ssig_chan* chan, const char* state) {
    userMessageWithPeer(MSG_ESTABLISHED);
    chan->report_mask = QUIL_SSIG_REPORT_OPEN;
    chan->cause = 0;
    chan->status = QUIL_SSIG_STATUS_LEGACY;
    const quil_ssig_client_session& s = session();
    if (s.data_protocol_v2 != nullptr && s.data_protocol_v2(s.context)) {
        // The acceptance is reported when the channel closes.
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                        "(%s): Sending to peer: BYE disconnect reason cause (0x%x)", state,
                        QUIL_SSIG_CAUSE_COMPLETE);
        causeMessage(QUIL_SSIG_CAUSE_COMPLETE);
        if (fsma_legacy_client_send_apdu_bye(chan, QUIL_SSIG_CAUSE_COMPLETE, state) != 0) {
            return endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE);
        }
        return enterBye(chan, state);
    }
    if (chan->report != nullptr)
        chan->report(chan->report_context, chan->report_mask, &chan->cause);
    chan->report_mask = 0;
    chan->cause = 0;
    restartTimer(chan->ping_pong_timer, QUIL_SSIG_PING_PONG_SECONDS);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into open", state);
    chan->subclient = fsm_legacy_client_open;
}

void inviteAnswered(quil_ssig_chan* chan, uint32_t length, const char* state) {
    const int32_t parsed = mgmt_ssig_apdu_get_invite_ok(vsdp(), apduOf(chan), length);
    wipeUnit(chan, length);
    if (parsed != 0) {
        // The invite timer ends the wait.
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): INVITE_OK answer is not usable",
                        state);
        return;
    }
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received INVITE_OK APDU from: %s", state,
                    params().target_host);
    stopTimer(chan->invite_timer);
    const int32_t rc = sendAck(chan);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending ACK APDU to peer", state);
    if (rc != 0) return endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE);
    // The channel's own reset tells the session that the channel is free, once.
    if (chan->reset_pending != 0) return endWith(chan, 0, 0);
    established(chan, state);
}

// The host refused the offer: ACK, then the attempt ends at once with the refusal. The ACK
// of a host that closed right behind its refusal may find the connection gone: the refusal
// is still the cause.
void inviteDeclined(quil_ssig_chan* chan, uint32_t length, const char* state) {
    if (mgmt_ssig_apdu_get_not_acceptable(apduOf(chan), length) != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): NOT_ACCEPTABLE APDU could not be parsed!",
                        state);
        return;
    }
    reportDeclined(length, state);
    stopTimer(chan->invite_timer);
    const int32_t rc = sendAck(chan);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending ACK APDU to peer", state);
    endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID,
            rc == 0 || rc == QUIL_ERR_NOT_INIT ? QUIL_SSIG_CAUSE_NOT_ACCEPTABLE
                                               : QUIL_SSIG_CAUSE_FAILURE);
}

void fsm_legacy_client_invite(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    switch (event) {
        case QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY:
            userMessage(MSG_TIMEOUT, params().target_host);
            return endWith(chan, QUIL_SSIG_REPORT_OPEN_TIMEOUT, 0);
        case QUIL_SSIG_EVENT_SCHAN_RX_DATA: {
            uint32_t length = 0, type = 0;
            if (!receiveApdu(chan, &length, &type, state)) {
                return endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE);
            }
            if (type == QUIL_SSIG_APDU_INVITE_OK) return inviteAnswered(chan, length, state);
            if (type == QUIL_SSIG_APDU_NOT_ACCEPTABLE) return inviteDeclined(chan, length, state);
            unexpectedApdu(chan, type, length, state);
            return endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE);
        }
        default:  // RESET too: the channel marked it pending and the invite timer ends the wait
            return ignored(event, state);
    }
}

void hostSaidBye(quil_ssig_chan* chan, uint32_t length, const char* state) {
    const quil_ssig_client_params p = params();
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received BYE APDU from: %s, PRI: %d", state,
                    p.target_host, static_cast<int>(p.pri_number));
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Number of bytes in received BYE APDU: %d",
                    state, static_cast<int>(length));
    uint32_t cause = 0;
    if (mgmt_ssig_apdu_get_bye(apduOf(chan), length, &cause) != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): BYE APDU could not be parsed!", state);
        return;
    }
    userMessageWithPeer(MSG_CLOSED_REMOTELY);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): Received from peer: BYE disconnect reason cause (0x%x)", state, cause);
    causeMessage(cause);
    stopTimer(chan->ping_pong_timer);
    (void)fsma_legacy_client_send_apdu_bye_ok(chan, state);
    chan->report_mask = QUIL_SSIG_REPORT_CLOSED;
    chan->cause = cause;
    enterBye(chan, state);
}

void keepaliveApdu(quil_ssig_chan* chan, uint32_t type, uint32_t length, const char* state) {
    const bool ping = type == QUIL_SSIG_APDU_PING;
    const int32_t rc = ping ? mgmt_ssig_apdu_get_ping(apduOf(chan), length)
                            : mgmt_ssig_apdu_get_pong(apduOf(chan), length);
    if (rc != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): %s APDU could not be parsed!", state,
                        ping ? "PING" : "PONG");
        return endWith(chan, QUIL_SSIG_REPORT_CLOSED, QUIL_SSIG_CAUSE_FAILURE);
    }
    if (ping) return sendBare(chan, mgmt_ssig_apdu_set_pong, "PONG");
    stopTimer(chan->ping_pong_timer);
    chan->ping_outstanding = 0;
    restartTimer(chan->ping_pong_timer, QUIL_SSIG_PING_PONG_SECONDS);
}

void fsm_legacy_client_open(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    switch (event) {
        case QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY:
            if (chan->ping_outstanding == 0) {
                chan->ping_outstanding = 1;
                restartTimer(chan->ping_pong_timer, kPingWaitSeconds);
                return sendBare(chan, mgmt_ssig_apdu_set_ping, "PING");
            }
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                            "(%s): Timeout waiting for pong response from peer!", state);
            userMessageWithPeer(MSG_LOST);
            chan->report_mask = QUIL_SSIG_REPORT_LOST;
            return sayBye(chan, QUIL_SSIG_CAUSE_KEEPALIVE, state);
        case QUIL_SSIG_EVENT_RESET:
            userMessageWithPeer(MSG_CLOSED_LOCALLY);
            stopTimer(chan->ping_pong_timer);
            return sayBye(chan, chan->event_data != nullptr ? chan->event_data->cause : 0, state);
        case QUIL_SSIG_EVENT_SCHAN_RX_DATA: {
            uint32_t length = 0, type = 0;
            if (!receiveApdu(chan, &length, &type, state)) return;
            if (type == QUIL_SSIG_APDU_BYE) return hostSaidBye(chan, length, state);
            if (type == QUIL_SSIG_APDU_PING || type == QUIL_SSIG_APDU_PONG) {
                return keepaliveApdu(chan, type, length, state);
            }
            unexpectedApdu(chan, type, length, state);
            return endWith(chan, QUIL_SSIG_REPORT_CLOSED, QUIL_SSIG_CAUSE_FAILURE);
        }
        default:
            return ignored(event, state);
    }
}

void byeCrossed(quil_ssig_chan* chan, uint32_t length, const char* state) {
    uint32_t cause = 0;
    if (mgmt_ssig_apdu_get_bye(apduOf(chan), length, &cause) != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): BYE APDU could not be parsed!", state);
        return end(chan);
    }
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): Received from peer: BYE disconnect reason cause (0x%x)", state, cause);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Number of bytes in received BYE APDU: %d",
                    state, static_cast<int>(length));
    causeMessage(cause);
    if (fsma_legacy_client_send_apdu_bye_ok(chan, state) != 0) end(chan);
}

void byeAnswered(quil_ssig_chan* chan, uint32_t length, const char* state) {
    const quil_ssig_client_params p = params();
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received BYE_OK APDU from: %s, PRI: %d", state,
                    p.target_host, static_cast<int>(p.pri_number));
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Number of bytes in received BYE_OK APDU: %d",
                    state, static_cast<int>(length));
    if (mgmt_ssig_apdu_get_bye_ok(apduOf(chan), length) != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): BYE_OK APDU could not be parsed!", state);
        return;  // the message timer ends the wait
    }
    stopTimer(chan->msg_timer);
    end(chan);
}

// An APDU with no place in the BYE exchange ends it. The end of an established session that
// is already known (the host's BYE with its cause, a failed keepalive) stays what the session
// hears: the session took the open long ago and would ignore a failed negotiation.
void byeSpoiled(quil_ssig_chan* chan) {
    if (chan->report_mask == QUIL_SSIG_REPORT_CLOSED || chan->report_mask == QUIL_SSIG_REPORT_LOST)
        return end(chan);
    endWith(chan, QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE);
}

void fsm_legacy_client_bye(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    switch (event) {
        case QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY:
            return end(chan);
        case QUIL_SSIG_EVENT_RESET:
            stopTimer(chan->msg_timer);
            return end(chan);
        case QUIL_SSIG_EVENT_SCHAN_RX_DATA: {
            uint32_t length = 0, type = 0;
            if (!receiveApdu(chan, &length, &type, state)) return;
            switch (type) {
                case QUIL_SSIG_APDU_BYE:
                    return byeCrossed(chan, length, state);
                case QUIL_SSIG_APDU_BYE_OK:
                    return byeAnswered(chan, length, state);
                case QUIL_SSIG_APDU_PING:
                case QUIL_SSIG_APDU_PONG:
                    return;
                default:
                    unexpectedApdu(chan, type, length, state);
                    return byeSpoiled(chan);
            }
        }
        default:
            return ignored(event, state);
    }
}

}  // namespace
}  // namespace vorna::ssig

void mgmt_ssig_fsm_legacy_client_create(quil_ssig_chan* chan, uint32_t) {
    using namespace vorna::ssig;
    if (chan == nullptr || chan->subclient != nullptr) {
        quil_assert(0, __func__, static_cast<int32_t>(__LINE__));
    }
    const char* fn = "fsma_legacy_client_send_apdu_invite";
    if (sendInvite(chan, fn) != 0) return;  // the slot stays empty: the channel reports 1088
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into invite", fn);
    chan->subclient = fsm_legacy_client_invite;
}
