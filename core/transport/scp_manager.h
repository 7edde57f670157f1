// The message channel managers (FCC, HDC, UFCC, UHDC) share one construction: an SCP client
// instance over one media channel of the data manager, a user record per SCP channel, and a
// receive thread that drains the channel's receive queue into SCP. Each manager is a const
// table of what differs and a static context; its public C interface is a thin layer over the
// functions here. Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/rtos.h"
#include "core/transport/scp.h"

enum : uint32_t {
    SCP_MGMT_MAX_USERS = 7,
    SCP_MGMT_USER_MAGIC = 0x55534552u,
    SCP_MGMT_USER_INNER_MAGIC = 0x505249u,
    SCP_MGMT_MTU_NONE = 0xFFFFu,
    SCP_MGMT_RX_BIT = 0x1,
    SCP_MGMT_WAIT_BITS = 0xFF,
    SCP_MGMT_WAIT_MS = 50,
};

// Which fields the manager's connect log line names.
enum class ScpMgmtConnectLog : uint8_t { ChannelAndCallback, Channel, Callback };

struct scp_mgmt_spec {
    uint32_t magic;
    int32_t log_category;
    uint32_t media_channel;
    uint32_t users;
    uint32_t max_apdu;
    uint8_t invite_retx;
    uint32_t invite_timeout_ms;
    uint32_t retx_period_ms;
    uint32_t initial_mtu;
    uint32_t event_shift;  // a user's event number is the SCP event bit shifted right by this
    bool log_apdu_size;    // the SCP callback logs the size of each complete APDU
    bool cull_full_queue;  // a segment for a full transmit queue replaces the queue's head
    ScpMgmtConnectLog connect_log;
    const char* event_flag_name;
    const char* thread_attr_name;
    const char* thread_name;  // the operating system's name of the receive thread
    const char* rd_ptr_assert;
    const char* wr_ptr_assert;
    const char* seg_out_assert;
};

struct scp_mgmt_context;

struct scp_mgmt_user {
    uint32_t magic;        // SCP_MGMT_USER_MAGIC
    uint32_t inner_magic;  // SCP_MGMT_USER_INNER_MAGIC
    scp_mgmt_context* context;
    uint32_t user_type;
    uint32_t scp_channel;
    quil_rtos_mutex mutex;  // "pri_control_block_access_mutex": the callback and its argument
    quil_mgmt_chan_callback callback;
    void* argument;
};

struct scp_mgmt_context {
    uint32_t magic;
    const scp_mgmt_spec* spec;
    quil_scp_instance scp;
    scp_mgmt_user users[SCP_MGMT_MAX_USERS];
    quil_rtos_event events;
    int32_t handle;  // the media channel's handle in the data manager
    std::atomic<uint32_t> mtu;
    quil_rtos_thread thread;
    std::atomic<bool> running;
    std::atomic<bool> initialised;  // claimed by the init, released by the exit
    // Set once the init is whole and cleared first by the exit. An entry point (a user's call,
    // the MTU callback) counts itself in uses before it reads open (both sequentially
    // consistent), so the exit that clears open either sees the use and waits for it to end
    // before freeing anything, or the use sees the manager closed.
    std::atomic<bool> open;
    std::atomic<uint32_t> uses;
};

// -503 when already initialised; kernel-object and data-manager failures stop the process.
// The data manager must be initialised.
QUIL_NODISCARD int32_t scp_mgmt_init(scp_mgmt_context* context, const scp_mgmt_spec* spec);
// Waits for the calls that found the manager open, then joins the receive thread and SCP's
// timers. Never from a user's callback: a reset reports RESET before it returns, and the
// other events come on the threads the exit joins, so the exit would wait for itself.
void scp_mgmt_exit(scp_mgmt_context* context);
QUIL_NODISCARD int32_t scp_mgmt_sess_connect(scp_mgmt_context* context, uint32_t user,
                                             quil_mgmt_chan_callback callback, void* argument);
QUIL_NODISCARD int32_t scp_mgmt_sess_reset(scp_mgmt_context* context, uint32_t user);
QUIL_NODISCARD int32_t scp_mgmt_send(scp_mgmt_context* context, uint32_t user,
                                     const uint8_t* buffer, uint32_t length, uint32_t* sent);
QUIL_NODISCARD int32_t scp_mgmt_recv(scp_mgmt_context* context, uint32_t user, uint8_t* buffer,
                                     uint32_t size, uint32_t* length, uint32_t* more);
QUIL_NODISCARD int32_t scp_mgmt_apdu_flush(scp_mgmt_context* context, uint32_t user);
