#include "core/transport/mgmt_fcc.h"

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/transport/scp_manager.h"

namespace {

constexpr scp_mgmt_spec kSpec{
    0x464343u,
    QUIL_EVENT_CAT_MGMT_FCC,
    QUIL_MGMT_FCC_MEDIA_CHANNEL,
    QUIL_MGMT_FCC_USERS,
    QUIL_MGMT_FCC_MAX_APDU,
    0,      // invite retransmission
    30000,  // invitation time-out, ms
    0,      // retransmission period, ms
    1000,   // initial MTU
    4,      // event numbers: SCP's event bits shifted right by this
    true,   // logs each complete APDU's size
    false,  // culls the head of a full transmit queue
    ScpMgmtConnectLog::ChannelAndCallback,
    "fcc_event_flag",
    "mgmt_fcc_fsm_thread",
    QUIL_THREAD_NAME_MGMT_FCC,
    "fcc_scp_rd_ptr_calc",
    "fcc_scp_wr_ptr_calc",
    "fcc_scp_seg_out",
};

scp_mgmt_context g_fcc{};

}  // namespace

int32_t quil_mgmt_fcc_init() {
    return scp_mgmt_init(&g_fcc, &kSpec);
}

void quil_mgmt_fcc_exit() {
    scp_mgmt_exit(&g_fcc);
}

int32_t quil_mgmt_fcc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                   void* argument) {
    return scp_mgmt_sess_connect(&g_fcc, user, callback, argument);
}

int32_t quil_mgmt_fcc_sess_reset(uint32_t user) {
    return scp_mgmt_sess_reset(&g_fcc, user);
}

int32_t quil_mgmt_fcc_send(uint32_t user, const uint8_t* buffer, uint32_t length, uint32_t* sent) {
    return scp_mgmt_send(&g_fcc, user, buffer, length, sent);
}

int32_t quil_mgmt_fcc_recv(uint32_t user, uint8_t* buffer, uint32_t size, uint32_t* length,
                           uint32_t* more) {
    return scp_mgmt_recv(&g_fcc, user, buffer, size, length, more);
}

int32_t quil_mgmt_fcc_apdu_flush(uint32_t user) {
    return scp_mgmt_apdu_flush(&g_fcc, user);
}
