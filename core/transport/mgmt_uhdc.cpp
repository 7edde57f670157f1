#include "core/transport/mgmt_uhdc.h"

#include <mutex>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/sar.h"
#include "core/transport/data_manager.h"
#include "core/transport/scp_manager.h"

namespace {

// Reassembly holds two of the largest messages at the smallest media payload, of which the SCP
// and segment headers take 12 bytes.
constexpr uint32_t kSmallestSegmentPayload = VORNA_DATA_PAYLOAD_MIN - 12;
static_assert(QUIL_SAR_MAX_SEGMENTS >=
              2 * ((QUIL_MGMT_UHDC_MAX_APDU + kSmallestSegmentPayload - 1) /
                   kSmallestSegmentPayload));

constexpr scp_mgmt_spec kSpec{
    0x55484443u,
    QUIL_EVENT_CAT_MGMT_UHDC,
    QUIL_MGMT_UHDC_MEDIA_CHANNEL,
    QUIL_MGMT_UHDC_USERS,
    QUIL_MGMT_UHDC_MAX_APDU,
    0,      // invite retransmission
    30000,  // invitation time-out, ms
    0,      // retransmission period, ms
    1000,   // initial MTU
    4,      // event numbers: SCP's event bits shifted right by this
    false,  // logs each complete APDU's size
    false,  // culls the head of a full transmit queue
    ScpMgmtConnectLog::Channel,
    "uhdc_event_flag",
    "mgmt_uhdc_fsm_thread",
    QUIL_THREAD_NAME_MGMT_UHDC,
    "uhdc_scp_rd_ptr_calc",
    "uhdc_scp_wr_ptr_calc",
    "uhdc_scp_seg_out",
};

scp_mgmt_context g_uhdc{};

std::mutex g_session_mutex;
quil_mgmt_uhdc_session g_session{};
bool g_has_session = false;

// Runs f on the session description under the session context's lock; false without one.
template <typename F>
bool withSessionDescription(F f) {
    quil_mgmt_uhdc_session session{};
    {
        std::lock_guard lock(g_session_mutex);
        if (!g_has_session) return false;
        session = g_session;
    }
    session.lock(session.context);
    f(*session.vsdp(session.context));
    session.unlock(session.context);
    return true;
}

}  // namespace

int32_t quil_mgmt_uhdc_init() {
    const int32_t result = scp_mgmt_init(&g_uhdc, &kSpec);
    if (result != QUIL_OK) return result;
    (void)withSessionDescription([](quil_vsdp_session& vsdp) {  // none: nothing to offer in
        vsdp.local.media[QUIL_VSDP_MEDIA_UHDC].present = 1;
        vsdp.local.media[QUIL_VSDP_MEDIA_UHDC].enable = 1;
    });
    return QUIL_OK;
}

void quil_mgmt_uhdc_exit() {
    scp_mgmt_exit(&g_uhdc);
}

int32_t quil_mgmt_uhdc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                    void* argument) {
    return scp_mgmt_sess_connect(&g_uhdc, user, callback, argument);
}

int32_t quil_mgmt_uhdc_sess_reset(uint32_t user) {
    return scp_mgmt_sess_reset(&g_uhdc, user);
}

int32_t quil_mgmt_uhdc_send(uint32_t user, const uint8_t* buffer, uint32_t length, uint32_t* sent) {
    return scp_mgmt_send(&g_uhdc, user, buffer, length, sent);
}

int32_t quil_mgmt_uhdc_recv(uint32_t user, uint8_t* buffer, uint32_t size, uint32_t* length,
                            uint32_t* more) {
    return scp_mgmt_recv(&g_uhdc, user, buffer, size, length, more);
}

void quil_mgmt_uhdc_set_session(const quil_mgmt_uhdc_session* session) {
    std::lock_guard lock(g_session_mutex);
    g_has_session = session != nullptr;
    if (session != nullptr) {
        if (session->lock == nullptr || session->unlock == nullptr || session->vsdp == nullptr)
            quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_mgmt_uhdc_set_session", __LINE__);
        g_session = *session;
    }
}

bool quil_mgmt_uhdc_is_enabled() {
    bool enabled = false;
    (void)withSessionDescription([&enabled](quil_vsdp_session& vsdp) {  // none: not enabled
        enabled = vsdp.negotiated.media[QUIL_VSDP_MEDIA_UHDC].enable != 0;
    });
    return enabled;
}
