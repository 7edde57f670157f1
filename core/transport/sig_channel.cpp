#include "core/transport/sig_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_queue.h"
#include "core/runtime/rtos_thread_names.h"

#define SSIG_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SSIG, level, code, __VA_ARGS__)
#define SSIG_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) quil_assert(0, __func__, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace {

constexpr uint32_t kQueueWaitMs = 50;
constexpr uint32_t kThreadPriority = 5;
constexpr uint32_t kThreadStack = 4096;
// Room beyond the depth for timer expiries and teardowns, which never wait: each of the three
// timers and the teardown has at most a few events outstanding, far below this.
constexpr uint32_t kNoWaitReserve = 16;
constexpr char kDefaultSni[] = "vorna-default-sni";

constexpr const char* kEventNames[] = {
    "OPEN",
    "RESET",
    "TEARDOWN_DONE",
    "SCHAN_OPEN",
    "SCHAN_OPEN_UNTRUSTED",
    "SCHAN_LOST",
    "SCHAN_RESET",
    "SCHAN_RX_DATA",
    "TEARDOWN_RETRY",
    "TIMER_INVITE_EXPIRY",
    "TIMER_PING_PONG_EXPIRY",
    "TIMER_MSG_EXPIRY",
};

enum UserMessage : uint32_t {
    MSG_INITIATING = 1,
    MSG_TIMEOUT = 2,
    MSG_RESET_REQUEST = 9,
    MSG_LOCAL_ADDRESS = 14,
};
constexpr const char* kUserMessages[] = {
    "Incoming session with: %s",
    "Initiating session with: (%s)",
    "Session timeout (%s)!",
    "Session timeout!",
    "Session PRI allocation failure, tag: %s!",
    "Peer failed to allocate PRI, tag: %s!",
    "Session closed locally (%s, %02X-%02X-%02X-%02X-%02X-%02X, PRI: %d)",
    "Session closed remotely by peer (%s, %02X-%02X-%02X-%02X-%02X-%02X, PRI: %d)",
    "Session closure reason cause (%s)",
    "Request to reset session (PRI: %d)",
    "Session lost (%s, %02X-%02X-%02X-%02X-%02X-%02X, PRI: %d)!",
    "Session established successfully (%s, %02X-%02X-%02X-%02X-%02X-%02X, PRI: %d)",
    "Received session INVITE (%s, %02X-%02X-%02X-%02X-%02X-%02X, PRI: %d)",
    "Client NATd address (%s)",
    "Local IP address (%s)",
};
static_assert(std::size(kUserMessages) == 15);

struct Message {
    uint32_t event;
    quil_ssig_chan* chan;
    bool waited;                // took one of the depth's slots
    uint32_t timer_generation;  // a timer expiry's: its timer's generation as it fired
    quil_ssig_event_data data;
};

struct Module {
    bool initialized = false;
    std::atomic<bool> run{false};
    quil_rtos_thread thread = nullptr;
    quil_rtos_mutex mutex = nullptr;
    quil_rtos_queue queue = nullptr;
    quil_rtos_sem slots = nullptr;  // the depth's slots for the waiting puts
    char build_buffer[QUIL_SSIG_BUILD_BUFFER];
    quil_ssig_chan chan;
    bool chan_created = false;
    quil_ssig_session session{};
    quil_ssig_secure_layer secure{};
    quil_ssig_subclient_create connect_client = nullptr;
    quil_ssig_subclient_create legacy_client = nullptr;
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> handled{0};
    std::atomic<uint32_t> state_seen{QUIL_SSIG_STATE_INIT};  // for tests, after each event
    // One per timer, in the order of their expiry events: moved on each time the channel stops
    // or restarts the timer, read by the timer thread as the timer fires.
    std::atomic<uint32_t> timer_generation[3]{};
};
Module g_module;
// Orders the address reader against the module's start and stop (which make and delete its
// mutex); it lives as long as the process.
std::mutex g_lifetime;

const quil_ssig_secure_layer kSecureDataConnections = {
    quil_mgmt_schan_init, quil_mgmt_schan_exit, quil_mgmt_schan_client_open, quil_mgmt_schan_reset};

// ---- queue --------------------------------------------------------------------------------

void put(Message& msg, bool wait) {
    Module& m = g_module;
    msg.waited = wait;
    if (wait) {
        SSIG_CHECK(quil_rtos_sem_get(m.slots, QUIL_WAIT_FOREVER) == QUIL_OK);
        if (!m.run.load()) {  // stopping: no thread takes it, and the next waiter needs the slot
            (void)quil_rtos_sem_put(m.slots);
            return;
        }
    }
    m.queued.fetch_add(1);
    if (quil_rtos_queue_put(m.queue, &msg, sizeof msg, QUIL_NO_WAIT) != QUIL_OK) {
        m.queued.fetch_sub(1);
        if (wait) (void)quil_rtos_sem_put(m.slots);  // the slot was never used
        SSIG_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NO_ROOM,
                 "(mgmt_ssig_queue): queue full, event %s for the channel was dropped",
                 quil_mgmt_ssig_event_name(msg.event));
    }
}

void queueEvent(uint32_t event, quil_ssig_chan* chan, bool wait) {
    Message msg{};
    msg.event = event;
    msg.chan = chan;
    put(msg, wait);
}

// ---- helpers ------------------------------------------------------------------------------

void lockModule() {
    SSIG_CHECK(quil_rtos_mutex_get(g_module.mutex, QUIL_WAIT_FOREVER) == QUIL_OK);
}
void unlockModule() {
    SSIG_CHECK(quil_rtos_mutex_put(g_module.mutex) == QUIL_OK);
}

void userMessage(uint32_t id, const char* text) {
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SSIG, QUIL_EVENT_LEVEL_INFO, 0, id, text);
}

// The timer whose expiry the event reports; null for the other events.
quil_vtimer timerOf(const quil_ssig_chan& chan, uint32_t event) {
    switch (event) {
        case QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY:
            return chan.invite_timer;
        case QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY:
            return chan.ping_pong_timer;
        case QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY:
            return chan.msg_timer;
        default:
            return nullptr;
    }
}

std::atomic<uint32_t>& generationOf(uint32_t expiry) {
    return g_module.timer_generation[expiry - QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY];
}

// The timer is named by its expiry event. The generation moves after the stop: an expiry
// callback that read it before the move is of an older generation, and one that read it after
// finds its expiry overtaken by the stop (queueExpiry).
void stopTimer(quil_ssig_chan* chan, uint32_t expiry) {
    (void)quil_vtimer_deactivate(timerOf(*chan, expiry));  // -503 when it was not running
    generationOf(expiry).fetch_add(1);  // an expiry already queued belongs to the time before
}

void restartTimer(quil_ssig_chan* chan, uint32_t expiry, uint32_t seconds) {
    stopTimer(chan, expiry);
    SSIG_CHECK(quil_vtimer_restart(timerOf(*chan, expiry), seconds, 0, 0) == QUIL_OK);
}

// Stop the three timers, then reset the secure data connection.
void deactivateTimers(quil_ssig_chan* chan) {
    stopTimer(chan, QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY);
    stopTimer(chan, QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY);
    stopTimer(chan, QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY);
    if (g_module.secure.reset(chan->handle) == QUIL_ERR_NOT_INIT) {
        SSIG_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NOT_INIT,
                 "(%s): called when schan is in invalid state", "fsma_chan_deactivate_timers");
    }
}

void setDefaultTag() {
    Module& m = g_module;
    uint8_t mac[6] = {};
    const int32_t read = m.session.read_mac_address != nullptr
                             ? m.session.read_mac_address(m.session.context, mac)
                             : quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", mac);
    SSIG_CHECK(read == QUIL_OK);
    char tag[129];
    std::snprintf(tag, sizeof tag, "ssig:%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    SSIG_CHECK(m.session.set_brokered_tag(m.session.context, tag) == QUIL_OK);
}

// ---- actions ------------------------------------------------------------------------------

void fsma_chan_schan_cback(void* context, uint32_t event, const schan_event_record* record);
void fsma_chan_close(quil_ssig_chan* chan);

void openConnection(quil_ssig_chan* chan, const char* state) {
    Module& m = g_module;
    quil_ssig_open_params params{};
    m.session.read_open_params(m.session.context, &params);
    userMessage(MSG_INITIATING, params.target_host);
    restartTimer(chan, QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY, QUIL_SSIG_INVITE_SECONDS);
    const char* sni = quil_mgmt_ssig_choose_sni(&params);
    const int32_t opened = m.secure.client_open(
        sni, params.target_host, params.port, params.session_id, params.thumbprint_hash,
        params.expected_sha1, params.expected_sha1_length, params.legacy_cert_path,
        params.legacy_key_path, quil_mgmt_ssig_miren_flag(params.session_tag),
        fsma_chan_schan_cback, &m, &chan->handle);
    if (opened != QUIL_OK) {
        // The layer refuses an open when its blocks or its queue are full (a flooding host):
        // a failed attempt, with no connection whose reset could be waited for.
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, opened,
                 "(%s): the secure data connection could not be opened", state);
        chan->handle = nullptr;
        chan->report_mask = QUIL_SSIG_REPORT_OPEN_INVALID;
        chan->cause = QUIL_SSIG_CAUSE_FAILURE;
        chan->retries = 0;
        stopTimer(chan, QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY);
        chan->state = QUIL_SSIG_STATE_CLOSED;
        return fsma_chan_close(chan);
    }
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Client signaling channel has schan_handle: 0x%08x",
             state, static_cast<unsigned>(reinterpret_cast<uintptr_t>(chan->handle)));
}

void fsma_chan_close(quil_ssig_chan* chan) {
    if (chan->reset_pending != 0 || chan->retries == 0) {
        if (chan->report_mask != 0 && chan->report != nullptr) {
            chan->report(chan->report_context, chan->report_mask, &chan->cause);
        }
        chan->report_mask = 0;
        chan->cause = 0;
        queueEvent(QUIL_SSIG_EVENT_TEARDOWN_DONE, chan, false);
    } else {
        queueEvent(QUIL_SSIG_EVENT_TEARDOWN_RETRY, chan, false);
    }
    chan->status = QUIL_SSIG_STATUS_CLOSED;
}

void fsma_chan_reset_chan_cblk(quil_ssig_chan* chan) {
    Module& m = g_module;
    const quil_ssig_report_cback report = chan->report;
    void* const reportContext = chan->report_context;
    const uint32_t cause = chan->cause;
    if (chan->context_allocated != 0) (void)m.session.release(m.session.context);
    setDefaultTag();
    m.session.store_port(m.session.context, QUIL_SSIG_PORT);
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "(%s): Stored default SSIG TCP port: %d in PRI client context",
             "fsma_chan_reset_chan_cblk", static_cast<int>(QUIL_SSIG_PORT));
    lockModule();
    chan->status = QUIL_SSIG_STATUS_IDLE;
    chan->event_data = nullptr;
    chan->context_allocated = 0;
    chan->classification = 0;
    chan->subclient = nullptr;
    chan->retries = 0;
    chan->reset_pending = 0;
    chan->handle = nullptr;
    chan->local_address[0] = '\0';
    chan->peer_address[0] = '\0';
    chan->report = nullptr;
    chan->report_context = nullptr;
    chan->report_mask = 0;
    chan->cause = 0;
    chan->ping_outstanding = 0;
    chan->state = QUIL_SSIG_STATE_INIT;
    unlockModule();
    if (report != nullptr) report(reportContext, QUIL_SSIG_REPORT_RESET, &cause);
}

// ---- states -------------------------------------------------------------------------------

void unhandled(const char* state, uint32_t event) {
    SSIG_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): event %s not handled in this state", state,
             quil_mgmt_ssig_event_name(event));
}

void fsm_chan_init(quil_ssig_chan* chan, uint32_t event) {
    if (event != QUIL_SSIG_EVENT_OPEN) return unhandled(__func__, event);
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition to secure", __func__);
    chan->retries = QUIL_SSIG_RETRIES;
    chan->reset_pending = 0;
    chan->report_mask = 0;
    chan->cause = 0;
    chan->state = QUIL_SSIG_STATE_SECURE;
    openConnection(chan, __func__);
}

// The open ran out of time, or its connection went before the session was set up: the user is
// told which host did not answer, and the session that the open timed out.
void reportOpenTimeout(quil_ssig_chan* chan) {
    Module& m = g_module;
    quil_ssig_open_params params{};
    m.session.read_open_params(m.session.context, &params);
    userMessage(MSG_TIMEOUT, params.target_host);
    chan->report_mask = QUIL_SSIG_REPORT_OPEN_TIMEOUT;
}

void startSubclient(quil_ssig_chan* chan) {
    Module& m = g_module;
    if (chan->classification == QUIL_SSIG_PEER_LEGACY) {
        chan->retries = 0;
        m.session.clear_session_retry_offer(m.session.context);
        if (m.legacy_client != nullptr) m.legacy_client(chan, QUIL_SSIG_EVENT_SCHAN_OPEN);
        return;
    }
    stopTimer(chan, QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY);
    const uint32_t event = chan->classification == QUIL_SSIG_PEER_TRUSTED
                               ? QUIL_SSIG_EVENT_SCHAN_OPEN
                               : QUIL_SSIG_EVENT_SCHAN_OPEN_UNTRUSTED;
    if (m.connect_client != nullptr) m.connect_client(chan, event);
}

void fsm_chan_secure(quil_ssig_chan* chan, uint32_t event) {
    Module& m = g_module;
    switch (event) {
        case QUIL_SSIG_EVENT_SCHAN_OPEN: {
            const quil_ssig_event_data* data = chan->event_data;
            lockModule();  // the local-address getter reads them on other threads
            std::memcpy(chan->peer_address, data->peer_address, QUIL_SSIG_ADDRESS_SIZE);
            std::memcpy(chan->local_address, data->local_address, QUIL_SSIG_ADDRESS_SIZE);
            unlockModule();
            m.session.store_addresses(m.session.context, chan->peer_address, chan->local_address);
            userMessage(MSG_LOCAL_ADDRESS, chan->local_address);
            chan->classification = data->classification;
            startSubclient(chan);
            if (chan->subclient != nullptr) {
                SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into connected", __func__);
                chan->state = QUIL_SSIG_STATE_CONNECTED;
                return;
            }
            chan->report_mask = QUIL_SSIG_REPORT_OPEN_INVALID;
            chan->cause = QUIL_SSIG_CAUSE_FAILURE;
            chan->retries = 0;
            chan->state = QUIL_SSIG_STATE_CLOSING;
            return deactivateTimers(chan);
        }
        case QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into closing", __func__);
            reportOpenTimeout(chan);
            chan->retries = 0;
            chan->state = QUIL_SSIG_STATE_CLOSING;
            return deactivateTimers(chan);
        case QUIL_SSIG_EVENT_SCHAN_LOST:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s transition into closed", __func__,
                     quil_mgmt_ssig_event_name(event));
            reportOpenTimeout(chan);
            chan->retries = 0;
            deactivateTimers(chan);
            chan->state = QUIL_SSIG_STATE_CLOSED;
            return fsma_chan_close(chan);
        case QUIL_SSIG_EVENT_RESET:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into closing", __func__);
            chan->retries = 0;
            chan->reset_pending = 1;
            chan->state = QUIL_SSIG_STATE_CLOSING;
            return deactivateTimers(chan);
        default:
            return unhandled(__func__, event);
    }
}

void fsm_chan_connected(quil_ssig_chan* chan, uint32_t event) {
    switch (event) {
        case QUIL_SSIG_EVENT_RESET:
            chan->reset_pending = 1;
            [[fallthrough]];
        case QUIL_SSIG_EVENT_SCHAN_RX_DATA:
        case QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY:
        case QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY:
        case QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY:
            if (chan->subclient != nullptr) chan->subclient(chan, event);
            if (chan->subclient == nullptr) {
                SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s transition into closing",
                         __func__, quil_mgmt_ssig_event_name(event));
                chan->state = QUIL_SSIG_STATE_CLOSING;
                deactivateTimers(chan);
            }
            return;
        case QUIL_SSIG_EVENT_SCHAN_LOST: {
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s transition into closed", __func__,
                     quil_mgmt_ssig_event_name(event));
            if (chan->status == QUIL_SSIG_STATUS_LEGACY) {
                // The host may close its end during the BYE exchange: after its own BYE the
                // session learns of its close, with its cause; after the BYE that says the
                // negotiation is complete, of the acceptance not yet told. Neither is a loss.
                if (chan->report_mask != QUIL_SSIG_REPORT_CLOSED &&
                    chan->report_mask != QUIL_SSIG_REPORT_OPEN) {
                    chan->report_mask = QUIL_SSIG_REPORT_LOST;
                }
            } else {
                reportOpenTimeout(chan);
            }
            chan->retries = 0;
            deactivateTimers(chan);
            chan->subclient = nullptr;
            chan->state = QUIL_SSIG_STATE_CLOSED;
            return fsma_chan_close(chan);
        }
        default:
            SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                     "(%s): Invalid or Unknown event %s for this state transition to closing",
                     __func__, quil_mgmt_ssig_event_name(event));
            chan->report_mask = QUIL_SSIG_REPORT_OPEN_INVALID;
            chan->cause = QUIL_SSIG_CAUSE_FAILURE;
            chan->retries = 0;
            deactivateTimers(chan);
            chan->subclient = nullptr;
            chan->state = QUIL_SSIG_STATE_CLOSING;
            return;
    }
}

void fsm_chan_closing(quil_ssig_chan* chan, uint32_t event) {
    switch (event) {
        case QUIL_SSIG_EVENT_RESET:
            chan->retries = 0;
            chan->reset_pending = 1;
            [[fallthrough]];
        case QUIL_SSIG_EVENT_SCHAN_LOST:
        case QUIL_SSIG_EVENT_SCHAN_RESET:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s transition into closed", __func__,
                     quil_mgmt_ssig_event_name(event));
            chan->state = QUIL_SSIG_STATE_CLOSED;
            return fsma_chan_close(chan);
        default:
            return unhandled(__func__, event);
    }
}

void fsm_chan_closed(quil_ssig_chan* chan, uint32_t event) {
    const char* name = quil_mgmt_ssig_event_name(event);
    switch (event) {
        case QUIL_SSIG_EVENT_RESET:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s already closed", __func__, name);
            chan->retries = 0;
            chan->reset_pending = 1;
            return;
        case QUIL_SSIG_EVENT_SCHAN_LOST:
        case QUIL_SSIG_EVENT_SCHAN_RESET:
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s already closed", __func__, name);
            return;
        case QUIL_SSIG_EVENT_TEARDOWN_RETRY:
            if (chan->reset_pending == 0) {
                SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s transition into secure",
                         __func__, name);
                chan->state = QUIL_SSIG_STATE_SECURE;
                return openConnection(chan, __func__);
            }
            [[fallthrough]];
        case QUIL_SSIG_EVENT_TEARDOWN_DONE:
            if (chan->reset_pending != 0) {
                SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                         "(%s): event %s and pending reset, transition into init", __func__, name);
                return fsma_chan_reset_chan_cblk(chan);
            }
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                     "(%s): event %s and no pending reset, transition into complete", __func__,
                     name);
            chan->state = QUIL_SSIG_STATE_COMPLETE;
            return;
        default:
            return unhandled(__func__, event);
    }
}

void fsm_chan_complete(quil_ssig_chan* chan, uint32_t event) {
    if (event != QUIL_SSIG_EVENT_RESET) return unhandled(__func__, event);
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event %s already closed", __func__,
             quil_mgmt_ssig_event_name(event));
    fsma_chan_reset_chan_cblk(chan);
}

using StateFunction = void (*)(quil_ssig_chan*, uint32_t);
constexpr StateFunction kStates[] = {fsm_chan_init,    fsm_chan_secure, fsm_chan_connected,
                                     fsm_chan_closing, fsm_chan_closed, fsm_chan_complete};

// ---- callbacks from other threads ---------------------------------------------------------

void copyText(char (&out)[QUIL_SSIG_ADDRESS_SIZE], const char* text) {
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out, sizeof out, "%s", text);
}

void fsma_chan_schan_cback(void*, uint32_t event, const schan_event_record* record) {
    if (record == nullptr) return;
    if ((event & SCHAN_EVENT_RX_DATA) == 0) {
        SSIG_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): event: 0x%x, handle: 0x%08x", __func__, event,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->handle)));
        SSIG_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): peer addr: %s, source addr: %s", __func__,
                 record->peer_address != nullptr ? record->peer_address : "",
                 record->local_address != nullptr ? record->local_address : "");
    }
    Message msg{};
    msg.chan = &g_module.chan;
    copyText(msg.data.peer_address, record->peer_address);
    copyText(msg.data.local_address, record->local_address);
    msg.data.handle = record->handle;
    const std::pair<uint32_t, uint32_t> order[] = {
        {SCHAN_EVENT_OPEN, QUIL_SSIG_EVENT_SCHAN_OPEN},
        {SCHAN_EVENT_LOST, QUIL_SSIG_EVENT_SCHAN_LOST},
        {SCHAN_EVENT_RESET, QUIL_SSIG_EVENT_SCHAN_RESET},
        {SCHAN_EVENT_RX_DATA, QUIL_SSIG_EVENT_SCHAN_RX_DATA},
    };
    for (const auto& [bit, channelEvent] : order) {
        if ((event & bit) == 0) continue;
        msg.event = channelEvent;
        msg.data.classification =
            channelEvent == QUIL_SSIG_EVENT_SCHAN_OPEN ? record->classification : 0;
        if (channelEvent != QUIL_SSIG_EVENT_SCHAN_RX_DATA) {
            SSIG_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): queuing EVENT_%s", __func__,
                     quil_mgmt_ssig_event_name(channelEvent));
        }
        put(msg, true);
    }
}

void queueExpiry(uint32_t expiry, void* argument) {
    Message msg{};
    msg.event = expiry;
    msg.chan = static_cast<quil_ssig_chan*>(argument);
    msg.timer_generation = generationOf(expiry).load();
    // Stopped or restarted as this callback began, the timer's generation may already be the
    // new one: the expiry is of the time before, and goes no further.
    if (quil_vtimer_expiry_overtaken(timerOf(*msg.chan, expiry))) {
        SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "(%s): %s of a timer stopped or restarted as it expired - ignoring", __func__,
                 quil_mgmt_ssig_event_name(expiry));
        return;
    }
    put(msg, false);
}

void fsma_chan_invite_timer_entry(void* argument) {
    queueExpiry(QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY, argument);
}
void fsma_chan_msg_timer_entry(void* argument) {
    queueExpiry(QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY, argument);
}
void fsma_chan_ping_pong_timer_entry(void* argument) {
    queueExpiry(QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY, argument);
}

// ---- thread -------------------------------------------------------------------------------

quil_ssig_chan* channelFor(const Message& msg) {
    quil_ssig_chan* chan = &g_module.chan;
    const bool inUse = chan->state != QUIL_SSIG_STATE_INIT;
    switch (msg.event) {
        case QUIL_SSIG_EVENT_RESET:
            return inUse ? chan : nullptr;
        case QUIL_SSIG_EVENT_SCHAN_OPEN:
        case QUIL_SSIG_EVENT_SCHAN_LOST:
        case QUIL_SSIG_EVENT_SCHAN_RESET:
        case QUIL_SSIG_EVENT_SCHAN_RX_DATA:
            return inUse && chan->handle == msg.data.handle ? chan : nullptr;
        default:
            return msg.chan;
    }
}

// The timers are one-shot: one that really expired is off the wheel. An expiry queued behind
// an event whose handling restarted the timer (an answer that came just in time, starting the
// next step) belongs to the time before: only the new period's own expiry may end the step.
bool overtakenExpiry(const quil_ssig_chan& chan, uint32_t event) {
    const quil_vtimer timer = timerOf(chan, event);
    return timer != nullptr && quil_vtimer_is_active(timer);
}

// An expiry that fired before the channel stopped its timer (one that ran out in the moment a
// TLS open stopped the invite timer) ends nothing either: the step it timed is over.
bool stoppedExpiry(const Message& msg) {
    return timerOf(g_module.chan, msg.event) != nullptr &&
           msg.timer_generation != generationOf(msg.event).load();
}

void quil_mgmt_ssig_thread_entry(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_MGMT_SSIG);
    Module& m = g_module;
    while (m.run.load()) {
        Message msg{};
        uint32_t size = 0;
        const int32_t rc = quil_rtos_queue_get(m.queue, &msg, sizeof msg, kQueueWaitMs, &size);
        if (rc == QUIL_ERR_ABORT) break;
        if (rc != QUIL_OK) continue;
        if (msg.waited) (void)quil_rtos_sem_put(m.slots);
        if (!m.run.load()) break;  // the exit's wake-up
        quil_ssig_chan* chan = channelFor(msg);
        if (chan == nullptr) {
            SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                     "(%s): Ignoring event (%d) message because chan=NULL!", __func__,
                     static_cast<int>(msg.event));
        } else if (overtakenExpiry(*chan, msg.event)) {
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): %s of a timer restarted since - ignoring",
                     __func__, quil_mgmt_ssig_event_name(msg.event));
        } else if (stoppedExpiry(msg)) {
            SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): %s of a timer stopped since - ignoring",
                     __func__, quil_mgmt_ssig_event_name(msg.event));
        } else {
            chan->event_data = &msg.data;
            kStates[chan->state](chan, msg.event);
            chan->event_data = nullptr;
        }
        m.state_seen.store(m.chan.state);
        m.handled.fetch_add(1);
    }
}

void createTimer(quil_vtimer* timer, const char* name, quil_vtimer_callback callback,
                 uint32_t seconds) {
    const quil_vtimer_attr attr{
        name, callback, &g_module.chan, quil_vtimer_time_to_ticks({seconds, 0}), 0, 0};
    SSIG_CHECK(quil_vtimer_create(timer, &attr) == QUIL_OK);
}

void mgmt_ssig_fsm_chan_create() {
    Module& m = g_module;
    SSIG_CHECK(!m.chan_created);
    quil_ssig_chan& chan = m.chan;
    createTimer(&chan.invite_timer, "mgmt_ssig_invite", fsma_chan_invite_timer_entry,
                QUIL_SSIG_INVITE_SECONDS);
    createTimer(&chan.msg_timer, "mgmt_ssig_msg", fsma_chan_msg_timer_entry, QUIL_SSIG_MSG_SECONDS);
    createTimer(&chan.ping_pong_timer, "mgmt_ssig_ping_pong", fsma_chan_ping_pong_timer_entry,
                QUIL_SSIG_PING_PONG_SECONDS);
    chan.build_buffer = m.build_buffer;
    fsma_chan_reset_chan_cblk(&chan);
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition to init", "mgmt_ssig_fsm_chan_create");
    m.chan_created = true;
}

}  // namespace

const char* quil_mgmt_ssig_event_name(uint32_t event) {
    return event < std::size(kEventNames) ? kEventNames[event] : "UNKNOWN";
}

uint16_t quil_mgmt_ssig_miren_flag(const char* session_tag) {
    return session_tag != nullptr && std::strncmp(session_tag, "SCS", 3) == 0 &&
                   strnlen(session_tag, 104) >= 104
               ? 1
               : 0;
}

const char* quil_mgmt_ssig_choose_sni(const quil_ssig_open_params* params) {
    const bool preferSecond =
        std::strcmp(params->sni_host, kDefaultSni) == 0 || (params->connection_flags & 2u) != 0;
    return params->alt_sni_host[0] != '\0' && preferSecond ? params->alt_sni_host
                                                           : params->sni_host;
}

int32_t quil_mgmt_ssig_init(const quil_ssig_config* config) {
    Module& m = g_module;
    SSIG_CHECK(!m.initialized && config != nullptr && config->session != nullptr);
    m.run = false;
    m.thread = nullptr;
    m.chan = quil_ssig_chan{};
    m.chan_created = false;
    m.queued = 0;
    m.handled = 0;
    m.state_seen = QUIL_SSIG_STATE_INIT;
    m.session = *config->session;
    m.secure = config->secure != nullptr ? *config->secure : kSecureDataConnections;
    m.connect_client = config->connect_client;
    m.legacy_client = config->legacy_client;
    for (int32_t language = 0; language <= QUIL_EVENT_LANGUAGE_MAX; ++language) {
        SSIG_CHECK(quil_event_register_user_msg_lut(QUIL_EVENT_CAT_MGMT_SSIG, language,
                                                    kUserMessages,
                                                    std::size(kUserMessages)) == QUIL_OK);
    }
    const int32_t rc = m.secure.init();
    if (rc != QUIL_OK) {
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(init_managers): quil_mgmt_schan_init failed!");
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(quil_mgmt_ssig_init): init_managers failed!");
        return rc;
    }
    SSIG_CHECK(quil_rtos_queue_create(&m.queue, "mgmt_ssig", sizeof(Message),
                                      QUIL_SSIG_QUEUE_DEPTH + kNoWaitReserve) == QUIL_OK);
    SSIG_CHECK(quil_rtos_sem_create(&m.slots, "mgmt_ssig_slots", QUIL_SSIG_QUEUE_DEPTH) == QUIL_OK);
    SSIG_CHECK(quil_rtos_mutex_create(&m.mutex, "mgmt_ssig", 0) == QUIL_OK);
    m.run = true;
    quil_rtos_thread_attr attr{
        "mgmt_ssig", kThreadPriority, kThreadStack, quil_mgmt_ssig_thread_entry, &m, 0, 1};
    SSIG_CHECK(quil_rtos_thread_create(&m.thread, &attr) == QUIL_OK);
    mgmt_ssig_fsm_chan_create();
    {
        std::lock_guard lifetime(g_lifetime);
        m.initialized = true;
    }
    setDefaultTag();
    return QUIL_OK;
}

void quil_mgmt_ssig_exit() {
    Module& m = g_module;
    if (!m.initialized) return;
    m.run = false;
    {
        std::lock_guard lifetime(g_lifetime);  // a reader of the address is done with the mutex
        m.initialized = false;
    }
    // Wakes the thread at once: its queue wait does not end by itself on a stopped test clock.
    Message wake{};
    wake.event = UINT32_MAX;
    (void)quil_rtos_queue_front_put(m.queue, &wake, sizeof wake, QUIL_NO_WAIT);
    // The state functions use the timers and the queue: only once the thread has ended may
    // they go. Before the layer opens the thread has not started and a join would wait for a
    // start that never comes: the delete alone frees a thread that never ran.
    if (quil_rtos_is_open()) SSIG_CHECK(quil_rtos_thread_join(m.thread) == QUIL_OK);
    SSIG_CHECK(quil_rtos_thread_delete(m.thread) == QUIL_OK);
    m.thread = nullptr;
    // A secure-data event waiting for a slot would now wait for ever and keep the secure layer
    // from stopping: one slot, handed on by every put that finds the module stopping, lets it go.
    (void)quil_rtos_sem_put(m.slots);
    // After this no secure-data event can come; a timer's expiry still can, until its delete.
    m.secure.exit();
    for (quil_vtimer timer : {m.chan.invite_timer, m.chan.msg_timer, m.chan.ping_pong_timer}) {
        SSIG_CHECK(quil_vtimer_delete(timer) == QUIL_OK);
    }
    SSIG_CHECK(quil_rtos_queue_delete(m.queue) == QUIL_OK);
    SSIG_CHECK(quil_rtos_sem_delete(m.slots) == QUIL_OK);
    SSIG_CHECK(quil_rtos_mutex_delete(m.mutex) == QUIL_OK);
    m.chan_created = false;
}

int32_t quil_mgmt_ssig_client_open(quil_ssig_report_cback callback, void* context) {
    Module& m = g_module;
    SSIG_CHECK(m.initialized && callback != nullptr);
    lockModule();
    quil_ssig_chan* chan = &m.chan;
    // The allocated flag is the in-use test: open sets it and the channel reset clears it, both
    // under the module mutex, while the state is the signalling thread's alone.
    if (chan->context_allocated != 0) {
        unlockModule();
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Signaling channel is in use!", __func__);
        return QUIL_ERR_INVALID_ARG;
    }
    if (m.session.allocate(m.session.context) != QUIL_OK) {
        unlockModule();
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Could not allocate!", __func__);
        return QUIL_ERR_INVALID_ARG;
    }
    chan->report = callback;
    chan->report_context = context;
    chan->context_allocated = 1;
    chan->report_mask = 0;
    chan->cause = 0;
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Queuing EVENT_SSIG_OPEN", __func__);
    Message msg{};
    msg.event = QUIL_SSIG_EVENT_OPEN;
    msg.chan = chan;
    unlockModule();
    put(msg, true);
    return QUIL_OK;
}

int32_t quil_mgmt_ssig_reset(uint32_t cause) {
    Module& m = g_module;
    SSIG_CHECK(m.initialized);
    lockModule();
    if (m.chan.context_allocated == 0) {
        unlockModule();
        SSIG_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                 "(%s): Signaling channel is not allocated!", __func__);
        return QUIL_ERR_NOT_INIT;
    }
    unlockModule();
    SSIG_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Queuing EVENT_RESET", __func__);
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SSIG, QUIL_EVENT_LEVEL_INFO, 0,
                                  MSG_RESET_REQUEST, 0);
    Message msg{};
    msg.event = QUIL_SSIG_EVENT_RESET;
    msg.chan = &m.chan;
    msg.data.cause = cause;
    put(msg, true);
    return QUIL_OK;
}

void quil_mgmt_ssig_get_local_address(char (&out)[QUIL_SSIG_ADDRESS_SIZE]) {
    // An application may ask at any time, also before the module starts or while it stops.
    std::lock_guard lifetime(g_lifetime);
    if (!g_module.initialized) {
        std::memset(out, 0, QUIL_SSIG_ADDRESS_SIZE);
        return;
    }
    lockModule();
    std::memcpy(out, g_module.chan.local_address, QUIL_SSIG_ADDRESS_SIZE);
    unlockModule();
}

quil_ssig_chan_state quil_mgmt_ssig_test_state() {
    return static_cast<quil_ssig_chan_state>(g_module.state_seen.load());
}

bool quil_mgmt_ssig_test_idle() {
    return g_module.handled.load() == g_module.queued.load();
}
