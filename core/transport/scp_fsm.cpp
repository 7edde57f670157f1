// The state machine of one SCP channel: one handler per state, each answering the events
// that state knows and refusing the others with -503.
#include <iterator>

#include "core/transport/scp_internal.h"

namespace {

constexpr char kInvalidMessage[] = "%s: Invalid message [%s].";
constexpr char kOkInReady[] =
    "channel_fsm_ready_process: received SCP_EVENT_OK in READY state - ignoring";
constexpr char kInviteTimerInOpen[] =
    "channel_fsm_open_process: Processing SCP_EVENT_INVITE_TIMER_EXPIRED - Ignore!!";
constexpr char kRetxTimerInOpen[] =
    "channel_fsm_open_process: Processing SCP_EVENT_INVITE_RETX_TIMER_EXPIRED - Ignore!!";
constexpr char kOutOfOrder[] = "%s [FAIL]: Segment out of order and ignored. [line = %d]";
constexpr char kStaleRetx[] =
    "%s: SCP_EVENT_INVITE_RETX_TIMER_EXPIRED after the handshake ended - ignoring";
constexpr char kTransition[] = "SCP channel %u: %s -> %s on %s";
constexpr char kOvertakenExpiry[] = "scp_fsm: channel %u: %s of a timer restarted since - ignoring";

constexpr const char* kEventNames[SCP_EVENT_COUNT] = {
    "RX_DATA_EVENT",
    "RX_DATA",
    "INVITE",
    "INVITE_TIMER_EXPIRED",
    "INVITE_RETX_TIMER_EXPIRED",
    "OK",
    "RESET",
    "CLIENT_OPEN",
    "SERVER_OPEN",
};
constexpr const char* kStateNames[] = {"READY", "CONNECT", "CONNECT_PENDING", "RESET_PENDING",
                                       "OPEN"};

void requireOk(int32_t rc, const char* function, int line) {
    if (rc != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

bool retransmits(const scp_channel_block& ch) {
    return ch.instance->attr.invite_retx == 1;
}

// ---- actions ------------------------------------------------------------------------------

void fsma_restart(quil_vtimer timer, uint32_t milliseconds) {
    requireOk(quil_vtimer_deactivate(timer), "scp_timer_restart", __LINE__);
    requireOk(quil_vtimer_restart(timer, milliseconds / 1000, milliseconds % 1000, 0),
              "scp_timer_restart", __LINE__);
}

void fsma_restart_invite_timer(scp_channel_block& ch) {
    fsma_restart(ch.invite_timer, ch.instance->attr.invite_timeout_ms);
}

void fsma_restart_retx_timer(scp_channel_block& ch) {
    fsma_restart(ch.invite_retx_timer, ch.instance->attr.retx_period_ms);
}

void fsma_stop_invite_timer(scp_channel_block& ch) {
    requireOk(quil_vtimer_deactivate(ch.invite_timer), "scp_timer_stop", __LINE__);
}

void fsma_stop_retx_timer(scp_channel_block& ch) {
    requireOk(quil_vtimer_deactivate(ch.invite_retx_timer), "scp_timer_stop", __LINE__);
}

void fsma_stop_retx_timer_if_retransmitting(scp_channel_block& ch) {
    if (retransmits(ch)) fsma_stop_retx_timer(ch);
}

void fsma_flush(scp_channel_block& ch) {
    // Nothing waiting is not a failure here.
    (void)quil_sar_all_flush(ch.sar);
}

void fsma_free(scp_channel_block& ch, const scp_message& m) {
    const quil_scp_attr& a = ch.instance->attr;
    a.rx_buf_free(a.rx_buf_free_arg, ch.index, m.packet);
}

void fsma_free_and_flush(scp_channel_block& ch, const scp_message& m) {
    fsma_free(ch, m);
    fsma_flush(ch);
}

// Sends the one-byte handshake APDU (1 INVITE, 2 OK) as a packet of that type.
void fsma_send_handshake(scp_channel_block& ch, uint8_t type) {
    const uint32_t mtu = ch.instance->mtu.load();
    if (mtu == QUIL_SCP_MTU_UNSET) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_send", __LINE__);
    const uint8_t header[QUIL_SCP_HEADER_LENGTH] = {static_cast<uint8_t>(ch.index), 0, type, 0};
    const uint8_t apdu = type;
    uint32_t sent = 0;
    ch.sending_handshake = true;
    const int32_t result = quil_sar_segment(ch.sar, &apdu, 1, mtu, header, sizeof header, &sent);
    ch.sending_handshake = false;
    if (result != QUIL_OK || sent != 1) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_send", __LINE__);
    }
}

void fsma_send_invite(scp_channel_block& ch) {
    fsma_send_handshake(ch, QUIL_SCP_TYPE_INVITE);
}

void fsma_send_ok(scp_channel_block& ch) {
    fsma_send_handshake(ch, QUIL_SCP_TYPE_OK);
}

void fsma_store_callback(scp_channel_block& ch, const scp_message& m) {
    ch.callback = m.callback;
    ch.argument = m.argument;
}

void fsma_report(scp_channel_block& ch, uint32_t events) {
    if (ch.callback != nullptr) ch.callback(ch.index, ch.argument, events, nullptr);
}

int32_t fsma_invalid(const char* handler, const scp_message& m) {
    SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT, kInvalidMessage, handler,
            scp_event_name(m.event));
    return QUIL_ERR_NOT_INIT;
}

// The retransmission timer may have expired in the same tick as the invitation timer, or just
// before an OK or INVITE stopped it: its event then finds the handshake over.
int32_t fsma_stale_retx(const char* handler) {
    SCP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, kStaleRetx, handler);
    return QUIL_OK;
}

// Reassembles a data segment; a complete APDU is reported with the channel's lock released,
// so the owner may read it from the callback.
int32_t fsma_reassemble(scp_channel_block& ch, const scp_message& m) {
    uint8_t ready = 0;
    uint32_t length = 0;
    const int32_t result =
        quil_sar_reassemble(ch.sar, m.packet, m.length, QUIL_SCP_HEADER_LENGTH, &ready, &length);
    if (result != QUIL_OK) {
        SCP_LOG(QUIL_EVENT_LEVEL_INFO, result, kOutOfOrder, "channel_fsm_open_process", __LINE__);
        return result;
    }
    if (ready != 0 && ch.callback != nullptr) {
        const quil_scp_channel_callback callback = ch.callback;
        void* argument = ch.argument;
        requireOk(quil_rtos_mutex_put(ch.mutex), "channel_fsm_open_process", __LINE__);
        callback(ch.index, argument, QUIL_SCP_EVENT_APDU_COMPLETE, &length);
        requireOk(quil_rtos_mutex_get(ch.mutex, QUIL_WAIT_FOREVER), "channel_fsm_open_process",
                  __LINE__);
    }
    return QUIL_OK;
}

// ---- states -------------------------------------------------------------------------------

int32_t channel_fsm_ready_process(scp_channel_block& ch, const scp_message& m) {
    constexpr char kName[] = "channel_fsm_ready_process";
    switch (m.event) {
        case SCP_EVENT_RX_DATA:
            fsma_free_and_flush(ch, m);
            return QUIL_OK;
        case SCP_EVENT_INVITE:
            if (retransmits(ch)) return QUIL_OK;
            fsma_restart_invite_timer(ch);
            ch.state = QUIL_SCP_STATE_CONNECT_PENDING;
            return QUIL_OK;
        case SCP_EVENT_OK:
            SCP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, kOkInReady);
            return QUIL_OK;
        case SCP_EVENT_RESET:
            fsma_report(ch, QUIL_SCP_EVENT_RESET);
            return QUIL_OK;
        case SCP_EVENT_CLIENT_OPEN:
            fsma_store_callback(ch, m);
            fsma_flush(ch);
            fsma_send_invite(ch);
            fsma_restart_invite_timer(ch);
            if (retransmits(ch)) fsma_restart_retx_timer(ch);
            ch.state = QUIL_SCP_STATE_CONNECT;
            return QUIL_OK;
        case SCP_EVENT_SERVER_OPEN:
            fsma_store_callback(ch, m);
            fsma_restart_invite_timer(ch);
            ch.state = QUIL_SCP_STATE_CONNECT;
            return QUIL_OK;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            return fsma_stale_retx(kName);
        default:
            return fsma_invalid(kName, m);
    }
}

int32_t channel_fsm_connect_process(scp_channel_block& ch, const scp_message& m) {
    switch (m.event) {
        case SCP_EVENT_RX_DATA:
            fsma_free_and_flush(ch, m);
            return QUIL_OK;
        case SCP_EVENT_INVITE:
            fsma_stop_invite_timer(ch);
            fsma_send_ok(ch);
            fsma_report(ch, QUIL_SCP_EVENT_OPEN);
            ch.state = QUIL_SCP_STATE_OPEN;
            return QUIL_OK;
        case SCP_EVENT_INVITE_TIMER_EXPIRED:
            fsma_stop_retx_timer_if_retransmitting(ch);
            fsma_report(ch, QUIL_SCP_EVENT_OPEN_TIMEOUT);
            fsma_flush(ch);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            fsma_send_invite(ch);
            fsma_restart_retx_timer(ch);
            return QUIL_OK;
        case SCP_EVENT_OK:
            fsma_stop_invite_timer(ch);
            fsma_stop_retx_timer_if_retransmitting(ch);
            fsma_report(ch, QUIL_SCP_EVENT_OPEN);
            ch.state = QUIL_SCP_STATE_OPEN;
            return QUIL_OK;
        case SCP_EVENT_RESET:
            ch.state = QUIL_SCP_STATE_RESET_PENDING;
            return QUIL_OK;
        default:
            return fsma_invalid("channel_fsm_connect_process", m);
    }
}

int32_t channel_fsm_connect_pending_process(scp_channel_block& ch, const scp_message& m) {
    constexpr char kName[] = "channel_fsm_connect_pending_process";
    switch (m.event) {
        case SCP_EVENT_SERVER_OPEN:
            fsma_stop_invite_timer(ch);
            fsma_store_callback(ch, m);
            fsma_send_ok(ch);
            fsma_report(ch, QUIL_SCP_EVENT_OPEN);
            ch.state = QUIL_SCP_STATE_OPEN;
            return QUIL_OK;
        case SCP_EVENT_INVITE_TIMER_EXPIRED:
            fsma_flush(ch);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        case SCP_EVENT_RX_DATA:
            // Every state but OPEN frees and flushes received data.
            fsma_free_and_flush(ch, m);
            return QUIL_OK;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            return fsma_stale_retx(kName);
        default:
            return fsma_invalid(kName, m);
    }
}

int32_t channel_fsm_reset_pending_process(scp_channel_block& ch, const scp_message& m) {
    switch (m.event) {
        case SCP_EVENT_RX_DATA:
            fsma_free_and_flush(ch, m);
            return QUIL_OK;
        case SCP_EVENT_INVITE:
            fsma_stop_invite_timer(ch);
            fsma_flush(ch);
            fsma_send_ok(ch);
            fsma_report(ch, QUIL_SCP_EVENT_RESET);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        case SCP_EVENT_INVITE_TIMER_EXPIRED:
            fsma_stop_retx_timer_if_retransmitting(ch);
            fsma_flush(ch);
            fsma_report(ch, QUIL_SCP_EVENT_OPEN_TIMEOUT);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            fsma_send_invite(ch);
            fsma_restart_retx_timer(ch);
            return QUIL_OK;
        case SCP_EVENT_OK:
            fsma_stop_invite_timer(ch);
            fsma_stop_retx_timer_if_retransmitting(ch);
            fsma_flush(ch);
            fsma_report(ch, QUIL_SCP_EVENT_RESET);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        default:
            return fsma_invalid("channel_fsm_reset_pending_process", m);
    }
}

int32_t channel_fsm_open_process(scp_channel_block& ch, const scp_message& m) {
    switch (m.event) {
        case SCP_EVENT_RX_DATA:
            return fsma_reassemble(ch, m);
        case SCP_EVENT_INVITE:
            // The peer missed our OK and invites again.
            if (retransmits(ch)) {
                fsma_stop_invite_timer(ch);
                fsma_send_ok(ch);
            }
            return QUIL_OK;
        case SCP_EVENT_OK:
            return QUIL_OK;
        case SCP_EVENT_INVITE_TIMER_EXPIRED:
            SCP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, kInviteTimerInOpen);
            return QUIL_OK;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            SCP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, kRetxTimerInOpen);
            return QUIL_OK;
        case SCP_EVENT_RESET:
            fsma_flush(ch);
            fsma_report(ch, QUIL_SCP_EVENT_RESET);
            ch.state = QUIL_SCP_STATE_READY;
            return QUIL_OK;
        default:
            return fsma_invalid("channel_fsm_open_process", m);
    }
}

using StateHandler = int32_t (*)(scp_channel_block&, const scp_message&);
constexpr StateHandler kHandlers[] = {
    channel_fsm_ready_process,
    channel_fsm_connect_process,
    channel_fsm_connect_pending_process,
    channel_fsm_reset_pending_process,
    channel_fsm_open_process,
};

scp_channel_block& channelOfTimer(void* argument, const char* function) {
    auto* inner = static_cast<scp_inner_block*>(argument);
    if (inner == nullptr || inner->magic != QUIL_SCP_INNER_MAGIC || inner->instance == nullptr ||
        inner->instance->magic != QUIL_SCP_MAGIC || inner->channel >= QUIL_SCP_CHANNELS) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
    }
    return inner->instance->channels[inner->channel];
}

// The timer whose expiry the event reports; null for the other events.
quil_vtimer timerOf(const scp_channel_block& ch, scp_event event) {
    switch (event) {
        case SCP_EVENT_INVITE_TIMER_EXPIRED:
            return ch.invite_timer;
        case SCP_EVENT_INVITE_RETX_TIMER_EXPIRED:
            return ch.invite_retx_timer;
        default:
            return nullptr;
    }
}

// An expiry is taken off the wheel before its callback waits for the channel's lock; a handler
// that restarted the timer meanwhile (a new open) has put it back on the wheel, and only its
// own expiry may end what it started. A timer that really expired is off the wheel: one-shot.
bool overtakenExpiry(const scp_channel_block& ch, scp_event event) {
    const quil_vtimer timer = timerOf(ch, event);
    return timer != nullptr && quil_vtimer_is_active(timer);
}

}  // namespace

const char* scp_event_name(uint32_t event) {
    return event < SCP_EVENT_COUNT ? kEventNames[event] : "UNKNOWN";
}

const char* scp_state_name(uint32_t state) {
    return state < std::size(kStateNames) ? kStateNames[state] : "UNKNOWN";
}

int32_t scp_fsm(quil_scp_instance_s* instance, uint32_t channel, const scp_message& message) {
    if (instance == nullptr || instance->magic != QUIL_SCP_MAGIC || channel >= QUIL_SCP_CHANNELS)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_fsm", __LINE__);
    scp_channel_block& ch = instance->channels[channel];
    if (ch.magic != QUIL_SCP_CHANNEL_MAGIC || ch.inner.magic != QUIL_SCP_INNER_MAGIC)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_fsm", __LINE__);
    requireOk(quil_rtos_mutex_get(ch.mutex, QUIL_WAIT_FOREVER), "scp_fsm", __LINE__);
    const quil_scp_state before = ch.state;
    if (before >= std::size(kHandlers)) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_fsm", __LINE__);
    int32_t result = QUIL_OK;
    if (overtakenExpiry(ch, message.event)) {
        SCP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, kOvertakenExpiry, channel,
                scp_event_name(message.event));
    } else {
        result = kHandlers[before](ch, message);
    }
    if (ch.state != before) {
        SCP_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, kTransition, channel, scp_state_name(before),
                scp_state_name(ch.state), scp_event_name(message.event));
    }
    requireOk(quil_rtos_mutex_put(ch.mutex), "scp_fsm", __LINE__);
    return result;
}

void scp_invite_timer_callback(void* argument) {
    scp_channel_block& ch = channelOfTimer(argument, "scp_invite_timer_callback");
    const scp_message m{SCP_EVENT_INVITE_TIMER_EXPIRED, nullptr, 0, nullptr, nullptr};
    if (scp_fsm(ch.instance, ch.index, m) != QUIL_OK) {
        SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                "scp_invite_timer_callback: scp_fsm() returned an error.");
    }
}

void scp_invite_retx_timer_callback(void* argument) {
    scp_channel_block& ch = channelOfTimer(argument, "scp_invite_retx_timer_callback");
    const scp_message m{SCP_EVENT_INVITE_RETX_TIMER_EXPIRED, nullptr, 0, nullptr, nullptr};
    if (scp_fsm(ch.instance, ch.index, m) != QUIL_OK)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "scp_invite_retx_timer_callback", __LINE__);
}
