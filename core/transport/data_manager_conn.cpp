// The connection state machine of the data manager: timers, session events, the three
// state handlers and the application handler of media channel 9.
#include "core/transport/data_manager_conn.h"

#include <algorithm>

#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_internal.h"

namespace {

enum : uint32_t { kForcedPingTimeoutMs = 80 };

// ---- hooks ------------------------------------------------------------------------------

int32_t defaultCloseSocket(void*) {
    return quil_vgmac_close_vorna_sock();
}

void defaultPause(void*, uint32_t ms) {
    (void)quil_rtos_thread_sleep(ms);  // an interrupted pause only shortens it
}

void fillDefaults(vorna_data_conn_hooks* hooks) {
    if (hooks->close_socket == nullptr) hooks->close_socket = &defaultCloseSocket;
    if (hooks->pause == nullptr) hooks->pause = &defaultPause;
}

// ---- events, timers and session callbacks -------------------------------------------------

void post(vorna_data_conn* conn, uint32_t bits) {
    if (quil_rtos_event_set(conn->events, bits, QUIL_RTOS_EVENT_OR) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Cannot post event: 0x%x!", bits);
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "mgmt_vorna_data_post", __LINE__);
    }
}

// The timers are stopped and restarted from the state machine, the packet thread and the
// session's calls: a restart is three steps, and a second restart between them would find
// the timer running where it must be stopped.
void stopTimer(vorna_data_conn* conn, quil_rtos_timer timer) {
    std::lock_guard lock(conn->timer_mutex);
    if (timer != nullptr) (void)quil_rtos_timer_deactivate(timer);  // inactive is fine
}

// Deactivates, sets the period of and activates `timer`; timer_mutex held.
void restartHeld(quil_rtos_timer timer, uint32_t period_ms) {
    (void)quil_rtos_timer_deactivate(timer);
    if (quil_rtos_timer_change(timer, period_ms, 0) != QUIL_OK ||
        quil_rtos_timer_activate(timer) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "mgmt_vorna_data_restart_timer", __LINE__);
    }
}

void restartTimer(vorna_data_conn* conn, quil_rtos_timer timer, uint32_t period_ms) {
    std::lock_guard lock(conn->timer_mutex);
    restartHeld(timer, period_ms);
}

// A new round of invitations from another thread than the state machine's, only while the
// state is still `state`; false when it no longer is. The reset sets the state before it
// stops the timers: a restart under way then either comes first and is stopped, or sees the
// new state and leaves the timer stopped.
bool restartInvitationIn(vorna_data_conn* conn, vorna_conn_state state, uint32_t period_ms) {
    std::lock_guard lock(conn->timer_mutex);
    if (conn->state.load() != state) return false;
    conn->attempts = 0;
    conn->invite_period_ms = period_ms;
    restartHeld(conn->invite_timer, period_ms);
    return true;
}

void sessionEvent(vorna_data_conn* conn, uint32_t event, const void* data) {
    vorna_data_session_entry entries[VORNA_DATA_CALLBACKS_MAX];
    uint32_t count = 0;
    {
        std::lock_guard lock(conn->callbacks_mutex);
        count = conn->callback_count;
        std::copy_n(conn->callbacks, count, entries);
    }
    for (uint32_t i = 0; i < count; ++i) entries[i].callback(entries[i].argument, event, data);
}

void sendApp(vorna_data_conn* conn, uint32_t type, uint32_t value) {
    if (vorna_packet_layer_send_app_packet(conn->layer, VORNA_DATA_APP_CHANNEL, type, value) !=
        QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "send_app_packet: application queue of %d is full",
                 VORNA_DATA_APP_CHANNEL);
    }
}

void inviteExpired(void* argument) {
    post(static_cast<vorna_data_conn*>(argument), VORNA_CONN_EV_INVITE_TIMER);
}

void pingExpired(void* argument) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Ping timer has expired.");
    post(static_cast<vorna_data_conn*>(argument), VORNA_CONN_EV_PING_TIMEOUT);
}

void dropoutExpired(void* argument) {
    post(static_cast<vorna_data_conn*>(argument), VORNA_CONN_EV_DROPOUT);
}

int32_t makeTimer(quil_rtos_timer* timer, const char* name, quil_rtos_timer_expiry expiry,
                  vorna_data_conn* conn, uint32_t initial_ms) {
    quil_rtos_timer_attr attr{name, expiry, conn, initial_ms, 0, 0, 0, 0};
    return quil_rtos_timer_create(timer, &attr);
}

// ---- the connection reset and the timer restart on a ping -----------------------------

void discard(vorna_data_conn* conn, uint32_t bits) {
    uint32_t taken = 0;
    (void)quil_rtos_event_get(conn->events, bits, QUIL_RTOS_EVENT_OR_CLEAR, &taken, 0);
}

void resetChan(vorna_data_conn* conn) {
    // The last message the state machine queued (the eighth INVITE, the third BYE_OK) goes
    // out before the channel is switched off below.
    if (vorna_packet_layer_flush_app_queue(conn->layer, VORNA_DATA_APP_CHANNEL,
                                           VORNA_DATA_APP_FLUSH_MS) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "reset_chan: application packets of media channel %d not sent before the reset",
                 VORNA_DATA_APP_CHANNEL);
    }
    conn->peer_address = 0;
    conn->peer_port = 0;
    vorna_media_capabilities caps{};
    if (conn->hooks.read_capabilities != nullptr) {
        conn->hooks.read_capabilities(conn->hooks.context, &caps);
    }
    vorna_packet_layer_set_media_activation(conn->layer, &caps, false);
    conn->state = VORNA_CONN_INIT;
    stopTimer(conn, conn->ping_timer);
    stopTimer(conn, conn->dropout_timer);
    // Only the next open invites again: an invitation, peer notification or BYE timer left
    // running would go on inviting from INIT and, at its eighth attempt, close the socket of
    // the connection prepared meanwhile and report an open time-out.
    stopTimer(conn, conn->invite_timer);
    // An expiry of these timers since this pass took its events belongs to the connection
    // that ended: a ping time-out handled in INIT would report a loss and close that socket.
    discard(conn, VORNA_CONN_EV_INVITE_TIMER | VORNA_CONN_EV_PING_TIMEOUT | VORNA_CONN_EV_DROPOUT);
    if (quil_rtos_event_set(conn->layer->tx_events, 0x1, QUIL_RTOS_EVENT_OR) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "ERROR: Cannot post reset event to Tx thread");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "reset_chan", __LINE__);
    }
    if (conn->hooks.close_socket(conn->hooks.context) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "ERROR: Failed to close Vorna socket!");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "reset_chan", __LINE__);
    }
    uint32_t limit = 900000;
    (void)quil_mgmt_env_get_uint_by_name("vorna.device_bandwidth_limit", &limit);  // default
    if (conn->layer->sender == &vorna_data_default_sender) {
        (void)quil_vgmac_set_tx_rate(2 * (limit / 8), limit / 8);  // the transport takes any rate
    }
    if (conn->hooks.perf_counter != nullptr) {
        conn->hooks.perf_counter(conn->hooks.context, VORNA_PERF_CATEGORY_NETWORK,
                                 VORNA_PERF_TX_RATE_LIMIT, uint64_t{limit / 8} * 8);
    }
    if (conn->hooks.audio_reset != nullptr) conn->hooks.audio_reset(conn->hooks.context);
}

// Stops `timer` and drops an expiry it posted after this pass took its events, both under
// the lock a restart from another thread takes: that restart's own expiries come later.
void stopTimerDiscarding(vorna_data_conn* conn, quil_rtos_timer timer, uint32_t expiry) {
    std::lock_guard lock(conn->timer_mutex);
    (void)quil_rtos_timer_deactivate(timer);  // inactive is fine
    discard(conn, expiry);
}

bool isActive(quil_rtos_timer timer) {
    uint8_t active = 0;
    int32_t remaining = 0;
    uint32_t period = 0;
    return quil_rtos_timer_get_info(timer, &active, &remaining, &period) == QUIL_OK && active != 0;
}

// The timers are one-shot: one that really expired is off the wheel until a restart. An
// expiry posted just before its timer was restarted (the ping timer ran out as the pass that
// took a PING restarted it) belongs to the period before: only the new period's own expiry
// may end what it times.
uint32_t withoutOvertakenExpiries(vorna_data_conn* conn, uint32_t bits) {
    const struct {
        uint32_t bit;
        quil_rtos_timer timer;
        const char* name;
    } expiries[] = {{VORNA_CONN_EV_INVITE_TIMER, conn->invite_timer, "invitation"},
                    {VORNA_CONN_EV_PING_TIMEOUT, conn->ping_timer, "ping"},
                    {VORNA_CONN_EV_DROPOUT, conn->dropout_timer, "dropout notice"}};
    for (const auto& e : expiries) {
        if ((bits & e.bit) == 0 || e.timer == nullptr || !isActive(e.timer)) continue;
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Expiry of the %s timer restarted since - ignoring",
                 e.name);
        bits &= ~e.bit;
    }
    return bits;
}

void restartPingTimers(vorna_data_conn* conn) {
    restartTimer(conn, conn->ping_timer, conn->ping_timeout_ms.load());
    restartTimer(conn, conn->dropout_timer, conn->dropout_ms.load());
    if (conn->dropout) {
        conn->dropout = 0;
        sessionEvent(conn, VORNA_SESSION_RECOVERY, nullptr);
    }
}

void activation(vorna_data_conn* conn, bool on) {
    vorna_media_capabilities caps{};
    if (conn->hooks.read_capabilities != nullptr) {
        conn->hooks.read_capabilities(conn->hooks.context, &caps);
    }
    vorna_packet_layer_set_media_activation(conn->layer, &caps, on);
}

void lost(vorna_data_conn* conn, const char* text) {
    DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s", text);
    resetChan(conn);
    sessionEvent(conn, VORNA_SESSION_LOST, nullptr);
}

constexpr const char* kPingExpiredText =
    "Unable to communicate with peer on Vorna media channels (data manager ping timer expired)";

// ---- INIT ---------------------------------------------------------------------------------

// Channel 9 is on from the open to the reset. A ping or INVITE_OK handled in INIT while it
// is off was taken by the receive path just before the reset, or came in the pass whose
// eighth invitation ended the attempt: it belongs to the connection that ended.
bool openUnderWay(vorna_data_conn* conn) {
    return conn->layer->rx[VORNA_DATA_APP_CHANNEL].active.load() != 0;
}

void handleInit(vorna_data_conn* conn, uint32_t bits) {
    if (bits & VORNA_CONN_EV_RESET) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "INIT: transition 10 into INIT");
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_RESET, nullptr);
        return;
    }
    if (bits & VORNA_CONN_EV_INVITE_TIMER) {
        sendApp(conn, VORNA_APP_TYPE_INVITE, 0);
        conn->attempts++;
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "INIT: Sent invite packet to peer - attempt #%d",
                 conn->attempts.load());
        if (conn->attempts >= VORNA_CONN_MAX_ATTEMPTS) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Invite packet not acknowledged, aborting session");
            resetChan(conn);
            sessionEvent(conn, VORNA_SESSION_OPEN_TIMEOUT, nullptr);
        } else {
            conn->invite_period_ms = conn->invite_period_ms * 2;
            restartTimer(conn, conn->invite_timer, conn->invite_period_ms);
        }
    }
    if (bits & VORNA_CONN_EV_PEER_RESET) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "INIT: Peer has reset our Vorna connection.  Aborting session ...");
    }
    if ((bits & VORNA_CONN_EV_INVITE_OK) && openUnderWay(conn)) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "INIT: media_payload = %d bytes",
                 conn->layer->tx[VORNA_DATA_APP_CHANNEL].concat_limit);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "INIT: transition 2 into CONNECTING");
        conn->layer->rx[VORNA_DATA_APP_CHANNEL].waiting_invite_ok = 0;
        // An invitation expiry handled in this pass restarted the timer: left running, it
        // would send peer notifications in OPEN and count on from INIT's attempts.
        stopTimer(conn, conn->invite_timer);
        discard(conn, VORNA_CONN_EV_INVITE_TIMER);
        conn->attempts = 0;
        conn->invite_period_ms = VORNA_CONN_INVITE_PERIOD_MS;
        activation(conn, true);
        // The ping timer starts from this answer: a loss before the first PING dates from
        // it, not from a PING of an earlier connection.
        conn->last_ping_ns = quil_rtos_clock_get_us() * 1000;
        restartPingTimers(conn);
        conn->state = VORNA_CONN_OPEN;
        sessionEvent(conn, VORNA_SESSION_OPEN, nullptr);
    }
    if ((bits & VORNA_CONN_EV_PING) && openUnderWay(conn)) restartPingTimers(conn);
    if (bits & VORNA_CONN_EV_END_SESSION) {
        lost(conn, "INIT: Received EVENT_END_SESSION. Terminating session");
    }
    if (bits & VORNA_CONN_EV_PING_TIMEOUT) lost(conn, kPingExpiredText);
    const uint32_t known = VORNA_CONN_EV_INVITE_TIMER | VORNA_CONN_EV_PEER_RESET |
                           VORNA_CONN_EV_INVITE_OK | VORNA_CONN_EV_PING |
                           VORNA_CONN_EV_END_SESSION | VORNA_CONN_EV_PING_TIMEOUT;
    if (bits & ~known) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "INIT: RECEIVED UNRECOGNIZED EVENT: 0x%x!", bits & ~known);
    }
}

// ---- OPEN ---------------------------------------------------------------------------------

// The first BYE period is the retransmission time-out, capped like the later ones: a
// time-out above the cap would otherwise make the first wait the longest.
uint32_t firstByePeriod(vorna_data_conn* conn) {
    return std::min<uint32_t>(conn->layer->bw.rto.load(), VORNA_CONN_BYE_PERIOD_MAX_MS);
}

void openReset(vorna_data_conn* conn) {
    if (conn->version < 2) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "OPEN: transition 4 into INIT");
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_RESET, nullptr);
    } else if (conn->dropout) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "OPEN: Got EVENT_RESET. Transition into INIT");
        stopTimer(conn, conn->ping_timer);
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_RESET, nullptr);
    } else {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "OPEN: Got EVENT_RESET. Transition into BYE");
        stopTimer(conn, conn->ping_timer);
        stopTimer(conn, conn->dropout_timer);
        discard(conn, VORNA_CONN_EV_PING_TIMEOUT | VORNA_CONN_EV_DROPOUT);
        conn->state = VORNA_CONN_BYE;
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Sending BYE packet...");
        sendApp(conn, VORNA_APP_TYPE_BYE, conn->cause.load());
        conn->attempts = 0;
        conn->invite_period_ms = firstByePeriod(conn);
        restartTimer(conn, conn->invite_timer, conn->invite_period_ms);
    }
}

void openPeerBye(vorna_data_conn* conn) {
    uint32_t cause = conn->cause.load();
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "OPEN: Received BYE (disconnect cause=0x%X).  Disconnecting the session ...", cause);
    stopTimer(conn, conn->ping_timer);
    stopTimer(conn, conn->dropout_timer);
    discard(conn, VORNA_CONN_EV_PING_TIMEOUT);
    for (uint32_t i = 0; i < VORNA_CONN_BYE_OK_COUNT; ++i) {
        if (i > 0) conn->hooks.pause(conn->hooks.context, VORNA_CONN_BYE_OK_PAUSE_MS);
        sendApp(conn, VORNA_APP_TYPE_BYE_OK, 0);
    }
    sessionEvent(conn, VORNA_SESSION_CLOSED, &cause);
    resetChan(conn);
}

// Returns false when the pass ends (the state was left).
bool openHandlers(vorna_data_conn* conn, uint32_t bits) {
    if (bits & VORNA_CONN_EV_ACTIVATE) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "OPEN: transition 2 into OPEN state");
        conn->active = 1;
        sessionEvent(conn, VORNA_SESSION_ACTIVE, nullptr);
    }
    if (bits & VORNA_CONN_EV_PEER_NOTIFY) {
        conn->active = 1;
        // An expiry of the invitation timer since this pass took the notification belongs
        // to the notifications the peer has now answered: counted, the eighth would end
        // the connection that just proved alive.
        stopTimerDiscarding(conn, conn->invite_timer, VORNA_CONN_EV_INVITE_TIMER);
    }
    if (bits & VORNA_CONN_EV_INVITE_TIMER) {
        sendApp(conn, VORNA_APP_TYPE_PEER_NOTIFY, 0);
        conn->attempts++;
        if (conn->attempts >= VORNA_CONN_MAX_ATTEMPTS) {
            lost(conn, "Peer notify packet not acknowledged, aborting session");
            return false;
        }
        conn->invite_period_ms = conn->invite_period_ms * 2;
        if (!conn->active) restartTimer(conn, conn->invite_timer, conn->invite_period_ms);
    }
    if (bits & VORNA_CONN_EV_DEACTIVATE) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "OPEN: transition 3 into OPEN state");
        activation(conn, false);
        conn->active = 0;
        sessionEvent(conn, VORNA_SESSION_INACTIVE, nullptr);
    }
    if (bits & VORNA_CONN_EV_END_SESSION) {
        lost(conn, "OPEN: Received EVENT_END_SESSION. Terminating session");
        return false;
    }
    if (bits & VORNA_CONN_EV_PING_TIMEOUT) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s", kPingExpiredText);
        const uint64_t last_ping = conn->last_ping_ns.load();
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_LOST, &last_ping);
        return false;
    }
    return true;
}

void handleOpen(vorna_data_conn* conn, uint32_t bits) {
    if (bits & VORNA_CONN_EV_RESET) {
        openReset(conn);
        return;
    }
    if (!openHandlers(conn, bits)) return;
    if (bits & VORNA_CONN_EV_DROPOUT) {
        conn->dropout = 1;
        sessionEvent(conn, VORNA_SESSION_DROPOUT, nullptr);
    }
    if (bits & VORNA_CONN_EV_PEER_RESET) {
        lost(conn, "Peer has reset our Vorna connection.  Aborting session ...");
        return;
    }
    if (bits & VORNA_CONN_EV_BYE) {
        openPeerBye(conn);
        return;
    }
    if (bits & VORNA_CONN_EV_PING) restartPingTimers(conn);
    const uint32_t known =
        VORNA_CONN_EV_ACTIVATE | VORNA_CONN_EV_PEER_NOTIFY | VORNA_CONN_EV_INVITE_TIMER |
        VORNA_CONN_EV_DEACTIVATE | VORNA_CONN_EV_END_SESSION | VORNA_CONN_EV_PING_TIMEOUT |
        VORNA_CONN_EV_DROPOUT | VORNA_CONN_EV_PEER_RESET | VORNA_CONN_EV_BYE | VORNA_CONN_EV_PING;
    if (bits & ~known) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "OPEN: RECEIVED UNRECOGNIZED EVENT: 0x%x!", bits & ~known);
    }
}

// ---- BYE ----------------------------------------------------------------------------------

void handleBye(vorna_data_conn* conn, uint32_t bits) {
    if (bits & VORNA_CONN_EV_BYE_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "BYE: Received BYE_OK. Transition into INIT");
        stopTimer(conn, conn->invite_timer);
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_CLOSED, nullptr);
        return;
    }
    if (bits & VORNA_CONN_EV_BYE) sendApp(conn, VORNA_APP_TYPE_BYE_OK, 0);
    if (bits & VORNA_CONN_EV_INVITE_TIMER) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Resending BYE packet...");
        sendApp(conn, VORNA_APP_TYPE_BYE, conn->cause.load());
        conn->attempts++;
        if (conn->attempts >= VORNA_CONN_MAX_ATTEMPTS) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "BYE packet not acknowledged, aborting session");
            resetChan(conn);
            sessionEvent(conn, VORNA_SESSION_RESET, nullptr);
            return;
        }
        conn->invite_period_ms =
            std::min<uint32_t>(2 * conn->invite_period_ms, VORNA_CONN_BYE_PERIOD_MAX_MS);
        restartTimer(conn, conn->invite_timer, conn->invite_period_ms);
    }
    if (bits & VORNA_CONN_EV_PING_TIMEOUT) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "BYE: Waited long enough. Transition into INIT");
        resetChan(conn);
        sessionEvent(conn, VORNA_SESSION_RESET, nullptr);
        return;
    }
    if (bits & VORNA_CONN_EV_PEER_RESET) {
        lost(conn, "BYE: Peer has reset our Vorna connection.  Aborting session ...");
        return;
    }
    if (bits & VORNA_CONN_EV_PING) restartPingTimers(conn);
    const uint32_t known = VORNA_CONN_EV_BYE | VORNA_CONN_EV_INVITE_TIMER |
                           VORNA_CONN_EV_PING_TIMEOUT | VORNA_CONN_EV_DROPOUT |
                           VORNA_CONN_EV_PEER_RESET | VORNA_CONN_EV_PING;
    if (bits & ~known) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "BYE: RECEIVED UNRECOGNIZED EVENT: 0x%x!", bits & ~known);
    }
}

void connThread(void* argument) {
    auto* conn = static_cast<vorna_data_conn*>(argument);
    quil_rtos_thread_set_name("Vorna-DataHndlr");
    while (conn->running.load() && !quil_rtos_thread_stop_requested()) {
        (void)vorna_data_conn_poll(conn, VORNA_CONN_POLL_MS);
    }
}

// ---- received application packets -------------------------------------------------------

void onPeerNotify(vorna_data_conn* conn, uint32_t value) {
    DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
             "vorna_app_handler: received peer notification of activation state");
    bool changed = false;
    double ceiling = 0;
    if (value != 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "vorna_app_handler: Peer limit and ceiling set to %d kbytes/sec in peer_notify "
                 "message",
                 value);
        std::lock_guard lock(conn->layer->bw_mutex);
        vorna_bandwidth& bw = conn->layer->bw;
        const double limit = value <= 13 ? 13.0 : std::min<double>(value, bw.ceiling);
        changed = limit != bw.ceiling;
        bw.ceiling = bw.peer_limit = limit;
        if (bw.floor > bw.ceiling) bw.floor = bw.ceiling;
        ceiling = bw.ceiling;
    }
    if (changed && conn->hooks.perf_counter != nullptr) {
        conn->hooks.perf_counter(conn->hooks.context, VORNA_PERF_CATEGORY_NETWORK,
                                 VORNA_PERF_CEILING, static_cast<uint64_t>(ceiling * 8));
    }
    if (conn->peer_notify_seen.exchange(1) == 0) post(conn, VORNA_CONN_EV_PEER_NOTIFY);
}

int32_t onInviteOk(vorna_data_conn* conn) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "vorna_app_handler: received peer data manager INVITE_OK packet");
    // Only the first answer ends the invitations. The peer answers every INVITE, and on a
    // slow round trip the later answers arrive once the timer paces the peer notifications
    // or the BYEs: stopped then, nothing would resend those, and BYE would wait for ever.
    if (conn->invite_ok_seen.load() != 0) return QUIL_OK;
    std::unique_lock timers(conn->timer_mutex);
    const int32_t deactivated = quil_rtos_timer_deactivate(conn->invite_timer);
    timers.unlock();
    if (deactivated != QUIL_OK) {
        uint8_t active = 0;
        int32_t remaining = 0;
        uint32_t period = 0;
        // Deactivating a timer that already stopped is no failure.
        if (quil_rtos_timer_get_info(conn->invite_timer, &active, &remaining, &period) != QUIL_OK ||
            active != 0) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                     "ERROR: Cannot stop invite timer when INVITE_OK arrived at client");
            return QUIL_ERR_FAILURE;
        }
    }
    if (conn->invite_ok_seen.exchange(1) != 0) return QUIL_OK;
    if (quil_rtos_event_set(conn->events, VORNA_CONN_EV_INVITE_OK, QUIL_RTOS_EVENT_OR) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Cannot post event: 0x%x!",
                 VORNA_CONN_EV_INVITE_OK);
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------

int32_t vorna_data_conn_create(vorna_data_conn* conn, vorna_packet_layer* layer,
                               const vorna_data_conn_hooks* hooks) {
    conn->layer = layer;
    if (hooks != nullptr) conn->hooks = *hooks;
    fillDefaults(&conn->hooks);
    conn->version = 1;
    conn->invite_period_ms = VORNA_CONN_INVITE_PERIOD_MS;
    uint32_t session_timeout = VORNA_CONN_DEFAULT_SESSION_TIMEOUT_S;
    (void)quil_mgmt_env_get_uint_by_name("vorna.session_timeout", &session_timeout);  // default
    // A configured time beyond what a timer takes would wrap in 32 bits: it waits the longest.
    conn->ping_timeout_ms = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{session_timeout} * 1000, QUIL_RTOS_TIMER_MAX_MS));
    vorna_data_conn_read_dropout_period(conn);
    if (quil_rtos_event_create(&conn->events, "mgmt_vorna_data_event") != QUIL_OK ||
        makeTimer(&conn->invite_timer, "vorna_data_invite_timer", &inviteExpired, conn,
                  VORNA_CONN_INVITE_PERIOD_MS) != QUIL_OK ||
        makeTimer(&conn->ping_timer, "vorna_data_ping_timer", &pingExpired, conn,
                  conn->ping_timeout_ms) != QUIL_OK ||
        makeTimer(&conn->dropout_timer, "mgmt_vorna_data_dropout_notice_timer_cback",
                  &dropoutExpired, conn, conn->dropout_ms) != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    if (vorna_packet_layer_register_app_handler(layer, VORNA_DATA_APP_CHANNEL, &vorna_app_handler,
                                                conn) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Failed to register Vorna application handler");
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

void vorna_data_conn_destroy(vorna_data_conn* conn) {
    vorna_data_conn_stop_thread(conn);
    for (quil_rtos_timer* timer : {&conn->invite_timer, &conn->ping_timer, &conn->dropout_timer}) {
        if (*timer != nullptr) (void)quil_rtos_timer_delete(*timer);  // no handler thread
        *timer = nullptr;
    }
    if (conn->events != nullptr) (void)quil_rtos_event_delete(conn->events);
    conn->events = nullptr;
    if (conn->layer != nullptr) {
        const int32_t handle = vorna_packet_layer_chan_handle(conn->layer, VORNA_DATA_APP_CHANNEL);
        if (handle >= 0 && conn->layer->rows[handle].app_handler_argument == conn) {
            conn->layer->rows[handle].app_handler = nullptr;
            conn->layer->rows[handle].app_handler_argument = nullptr;
        }
    }
}

int32_t vorna_data_conn_start_thread(vorna_data_conn* conn) {
    if (conn->running.exchange(1) != 0) return QUIL_OK;
    quil_rtos_thread_attr attr{"mgmt_vorna_data_thread", 5, 2048, &connThread, conn, 0, 1};
    if (quil_rtos_thread_create(&conn->thread, &attr) != QUIL_OK) {
        conn->running = 0;
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

void vorna_data_conn_stop_thread(vorna_data_conn* conn) {
    if (conn->running.exchange(0) == 0) return;
    if (quil_rtos_thread_delete(conn->thread) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Data handler thread did not end");
    }
    conn->thread = nullptr;
}

int32_t vorna_data_conn_poll(vorna_data_conn* conn, uint32_t wait_ms) {
    uint32_t bits = 0;
    // The wait leaves the events in place; they are taken under the pass lock, so that an
    // open either discards them first or finds their handling over.
    int32_t got =
        quil_rtos_event_get(conn->events, VORNA_CONN_EV_ALL, QUIL_RTOS_EVENT_OR, &bits, wait_ms);
    if (got == QUIL_ERR_TIMEOUT || got == QUIL_ERR_ABORT) return got;
    if (got != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "mgmt_vorna_data_thread", __LINE__);
    std::lock_guard pass(conn->pass_mutex);
    got = quil_rtos_event_get(conn->events, VORNA_CONN_EV_ALL, QUIL_RTOS_EVENT_OR_CLEAR, &bits,
                              QUIL_NO_WAIT);
    if (got == QUIL_ERR_TIMEOUT || got == QUIL_ERR_ABORT) return got;  // an open discarded them
    if (got != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "mgmt_vorna_data_thread", __LINE__);
    bits &= VORNA_CONN_EV_ALL;
    if (bits != 0) vorna_data_conn_handle(conn, bits);
    return QUIL_OK;
}

void vorna_data_conn_handle(vorna_data_conn* conn, uint32_t bits) {
    bits = withoutOvertakenExpiries(conn, bits);
    if (bits == 0) return;
    switch (conn->state.load()) {
        case VORNA_CONN_INIT:
            handleInit(conn, bits);
            break;
        case VORNA_CONN_OPEN:
            handleOpen(conn, bits);
            break;
        case VORNA_CONN_BYE:
            handleBye(conn, bits);
            break;
        default:
            DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL,
                     "quil_mgmt_vorna_data_thread_entry: Unknown state: %d!", conn->state.load());
            quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_mgmt_vorna_data_thread_entry", __LINE__);
    }
}

// ---- operations ---------------------------------------------------------------------------

int32_t vorna_data_conn_begin(vorna_data_conn* conn, quil_mgmt_vorna_data_session_cback callback,
                              void* argument, uint8_t version) {
    // A pass under way may be resetting the connection before (a reset that crossed its
    // loss): it ends first, or it would stop this connection's invitations and report its
    // reset to this connection's session.
    std::lock_guard pass(conn->pass_mutex);
    if (conn->state.load() != VORNA_CONN_INIT) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: cannot open when vorna data channel state: %d!",
                 conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    {
        std::lock_guard lock(conn->callbacks_mutex);
        conn->callback_count = 0;
        if (callback != nullptr) conn->callbacks[conn->callback_count++] = {callback, argument};
    }
    conn->invite_period_ms = VORNA_CONN_INVITE_PERIOD_MS;
    conn->attempts = 0;
    conn->version = version;
    conn->active = 0;
    conn->dropout = 0;
    conn->invite_ok_seen = 0;
    conn->peer_notify_seen = 0;
    discard(conn, VORNA_CONN_EV_ALL);  // nothing of an earlier connection is handled
    vorna_packet_layer* layer = conn->layer;
    layer->tx[VORNA_DATA_APP_CHANNEL].active = 1;
    layer->rx[VORNA_DATA_APP_CHANNEL].active = 1;
    layer->rx[VORNA_DATA_APP_CHANNEL].waiting_invite_ok = 1;
    restartTimer(conn, conn->invite_timer, conn->invite_period_ms);
    return QUIL_OK;
}

int32_t vorna_data_conn_register_session_cback(vorna_data_conn* conn,
                                               quil_mgmt_vorna_data_session_cback callback,
                                               void* argument) {
    if (conn->state.load() != VORNA_CONN_INIT) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "ERROR: vorna data channel state: %d, cannot register cback!", conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    if (callback == nullptr) return QUIL_ERR_NULL_PTR;
    std::lock_guard lock(conn->callbacks_mutex);
    if (conn->callback_count >= VORNA_DATA_CALLBACKS_MAX) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: num_cbacks is: %d!", conn->callback_count);
        return QUIL_ERR_NO_ROOM;
    }
    conn->callbacks[conn->callback_count++] = {callback, argument};
    return QUIL_OK;
}

int32_t vorna_data_conn_activate(vorna_data_conn* conn) {
    if (conn->state.load() != VORNA_CONN_OPEN) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: vorna data channel state: %d, cannot activate!",
                 conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    {
        std::lock_guard lock(conn->layer->bw_mutex);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "B/W Management : Ceiling = %lf, Floor = %lf, Active = %lf",
                 conn->layer->bw.ceiling, conn->layer->bw.floor, conn->layer->bw.active);
    }
    post(conn, VORNA_CONN_EV_ACTIVATE);
    return QUIL_OK;
}

int32_t vorna_data_conn_deactivate(vorna_data_conn* conn) {
    if (conn->state.load() != VORNA_CONN_OPEN) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: vorna data channel state: %d, cannot deactivate!",
                 conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    post(conn, VORNA_CONN_EV_DEACTIVATE);
    return QUIL_OK;
}

int32_t vorna_data_conn_reset(vorna_data_conn* conn, uint32_t cause) {
    conn->cause = cause;
    conn->layer->periodic_logs = 0;
    post(conn, VORNA_CONN_EV_RESET);
    return QUIL_OK;
}

int32_t vorna_data_conn_end_session(vorna_data_conn* conn) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "%s: Generating EVENT_END_SESSION event",
             "quil_mgmt_vorna_data_end_session");
    return quil_rtos_event_set(conn->events, VORNA_CONN_EV_END_SESSION, QUIL_RTOS_EVENT_OR);
}

int32_t vorna_data_conn_notify_peer(vorna_data_conn* conn) {
    if (conn->state.load() != VORNA_CONN_OPEN) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "ERROR: vorna data channel state: %d, cannot notify peer if not already active!",
                 conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Notifying peer of activation state");
    if (vorna_packet_layer_send_app_packet(conn->layer, VORNA_DATA_APP_CHANNEL,
                                           VORNA_APP_TYPE_PEER_NOTIFY, 0) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Failed to notify peer!");
    }
    // The state machine may have ended the connection since the check above: its timer
    // stays stopped.
    if (!restartInvitationIn(conn, VORNA_CONN_OPEN, VORNA_CONN_INVITE_PERIOD_MS)) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "ERROR: vorna data channel state: %d, cannot notify peer if not already active!",
                 conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    return QUIL_OK;
}

int32_t vorna_data_conn_force_ping_timeout(vorna_data_conn* conn) {
    restartTimer(conn, conn->ping_timer, kForcedPingTimeoutMs);
    return quil_rtos_timer_force_expiry(conn->ping_timer);
}

void vorna_data_conn_read_dropout_period(vorna_data_conn* conn) {
    uint32_t period = VORNA_CONN_DEFAULT_DROPOUT_MS;
    if (quil_mgmt_env_get_uint_by_name("vorna.netcongestion_detect_msec", &period) != QUIL_OK) {
        period = VORNA_CONN_DEFAULT_DROPOUT_MS;
    }
    // A timer takes a time beyond its longest as one already passed: it waits the longest.
    conn->dropout_ms = std::min<uint32_t>(period, QUIL_RTOS_TIMER_MAX_MS);
}

int32_t vorna_app_handler(void* argument, uint32_t type, uint32_t value) {
    auto* conn = static_cast<vorna_data_conn*>(argument);
    switch (type) {
        case VORNA_APP_TYPE_PING:
            sendApp(conn, VORNA_APP_TYPE_PONG, value);
            conn->last_ping_ns = quil_rtos_clock_get_us() * 1000;
            post(conn, VORNA_CONN_EV_PING);
            break;
        case VORNA_APP_TYPE_PONG: {
            const uint32_t rtt = vorna_bandwidth_rtt_sample(conn->layer, value);
            if (conn->hooks.perf_counter != nullptr) {
                conn->hooks.perf_counter(conn->hooks.context, VORNA_PERF_CATEGORY_NETWORK,
                                         VORNA_PERF_ROUND_TRIP, rtt);
            }
            break;
        }
        case VORNA_APP_TYPE_LOSS:
            vorna_bandwidth_on_loss(conn->layer, value);
            conn->layer->peer_reported_lost += value;
            break;
        case VORNA_APP_TYPE_SLEEP:
            sessionEvent(conn, VORNA_SESSION_SLEEP, nullptr);
            break;
        case VORNA_APP_TYPE_PEER_NOTIFY:
            onPeerNotify(conn, value);
            break;
        case VORNA_APP_TYPE_RATE:
            vorna_bandwidth_on_rate_notification(conn->layer, value);
            break;
        case VORNA_APP_TYPE_INVITE:
            DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                     "vorna_app_handler: received peer data manager INVITE packet");
            break;
        case VORNA_APP_TYPE_INVITE_OK:
            return onInviteOk(conn);
        case VORNA_APP_TYPE_BYE:
            DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                     "vorna_app_handler: received peer data manager BYE packet");
            conn->cause = value;
            post(conn, VORNA_CONN_EV_BYE);
            break;
        case VORNA_APP_TYPE_BYE_OK:
            DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                     "vorna_app_handler: received peer data manager BYE_OK packet");
            post(conn, VORNA_CONN_EV_BYE_OK);
            break;
        case VORNA_APP_TYPE_NO_ECN:
            DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                     "vorna_app_handler: received peer data manager NO_ECN_SUPPORT packet");
            conn->layer->proto.peer_ecn = 0;
            break;
        default:
            break;
    }
    return QUIL_OK;
}
