#include "core/transport/mgmt_hdc.h"

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/sar.h"
#include "core/transport/data_manager.h"
#include "core/transport/scp_manager.h"

namespace {

// Reassembly holds two of the largest messages at the smallest media payload, of which the SCP
// and segment headers take 12 bytes.
constexpr uint32_t kSmallestSegmentPayload = VORNA_DATA_PAYLOAD_MIN - 12;
static_assert(QUIL_SAR_MAX_SEGMENTS >= 2 * ((QUIL_MGMT_HDC_MAX_APDU + kSmallestSegmentPayload - 1) /
                                            kSmallestSegmentPayload));

constexpr scp_mgmt_spec kSpec{
    0x484443u,
    QUIL_EVENT_CAT_MGMT_HDC,
    QUIL_MGMT_HDC_MEDIA_CHANNEL,
    QUIL_MGMT_HDC_USERS,
    QUIL_MGMT_HDC_MAX_APDU,
    0,      // invite retransmission
    30000,  // invitation time-out, ms
    0,      // retransmission period, ms
    1000,   // initial MTU
    4,      // event numbers: SCP's event bits shifted right by this
    false,  // logs each complete APDU's size
    false,  // culls the head of a full transmit queue
    ScpMgmtConnectLog::Channel,
    "hdc_event_flag",
    "mgmt_hdc_fsm_thread",
    QUIL_THREAD_NAME_MGMT_HDC,
    "hdc_scp_rd_ptr_calc",
    "hdc_scp_wr_ptr_calc",
    "hdc_scp_seg_out",
};

scp_mgmt_context g_hdc{};

}  // namespace

int32_t quil_mgmt_hdc_init() {
    return scp_mgmt_init(&g_hdc, &kSpec);
}

void quil_mgmt_hdc_exit() {
    scp_mgmt_exit(&g_hdc);
}

int32_t quil_mgmt_hdc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                   void* argument) {
    return scp_mgmt_sess_connect(&g_hdc, user, callback, argument);
}

int32_t quil_mgmt_hdc_sess_reset(uint32_t user) {
    return scp_mgmt_sess_reset(&g_hdc, user);
}

int32_t quil_mgmt_hdc_send(uint32_t user, const uint8_t* buffer, uint32_t length, uint32_t* sent) {
    return scp_mgmt_send(&g_hdc, user, buffer, length, sent);
}

int32_t quil_mgmt_hdc_recv(uint32_t user, uint8_t* buffer, uint32_t size, uint32_t* length,
                           uint32_t* more) {
    return scp_mgmt_recv(&g_hdc, user, buffer, size, length, more);
}

int32_t quil_mgmt_hdc_apdu_flush(uint32_t user) {
    return scp_mgmt_apdu_flush(&g_hdc, user);
}
