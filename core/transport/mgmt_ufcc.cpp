#include "core/transport/mgmt_ufcc.h"

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/transport/scp_manager.h"

namespace {

constexpr scp_mgmt_spec kSpec{
    0x55464343u,
    QUIL_EVENT_CAT_MGMT_UFCC,
    QUIL_MGMT_UFCC_MEDIA_CHANNEL,
    QUIL_MGMT_UFCC_USERS,
    QUIL_MGMT_UFCC_MAX_APDU,
    1,      // invite retransmission
    30000,  // invitation time-out, ms
    500,    // retransmission period, ms
    450,    // initial MTU
    0,      // event numbers: SCP's event bits shifted right by this
    false,  // logs each complete APDU's size
    true,   // culls the head of a full transmit queue
    ScpMgmtConnectLog::Callback,
    "ufcc_event_flag",
    "mgmt_ufcc_fsm_thread",
    QUIL_THREAD_NAME_MGMT_UFCC,
    "ufcc_scp_rd_ptr_calc",
    "ufcc_scp_wr_ptr_calc",
    "ufcc_scp_seg_out",
};

scp_mgmt_context g_ufcc{};

}  // namespace

int32_t quil_mgmt_ufcc_init() {
    return scp_mgmt_init(&g_ufcc, &kSpec);
}

void quil_mgmt_ufcc_exit() {
    scp_mgmt_exit(&g_ufcc);
}

int32_t quil_mgmt_ufcc_sess_connect(uint32_t user, quil_mgmt_chan_callback callback,
                                    void* argument) {
    return scp_mgmt_sess_connect(&g_ufcc, user, callback, argument);
}

int32_t quil_mgmt_ufcc_sess_reset(uint32_t user) {
    return scp_mgmt_sess_reset(&g_ufcc, user);
}

int32_t quil_mgmt_ufcc_send(uint32_t user, const uint8_t* buffer, uint32_t length, uint32_t* sent) {
    return scp_mgmt_send(&g_ufcc, user, buffer, length, sent);
}

int32_t quil_mgmt_ufcc_recv(uint32_t user, uint8_t* buffer, uint32_t size, uint32_t* length,
                            uint32_t* more) {
    return scp_mgmt_recv(&g_ufcc, user, buffer, size, length, more);
}

int32_t quil_mgmt_ufcc_apdu_flush(uint32_t user) {
    return scp_mgmt_apdu_flush(&g_ufcc, user);
}
