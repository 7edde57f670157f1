// Shared between the SCP files; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/sar.h"
#include "core/transport/scp.h"
#include "core/transport/vtimer.h"

#define SCP_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SCP, level, code, __VA_ARGS__)
#define SCP_FATAL(function) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, (function), __LINE__)

// Inputs of a channel's state machine, by number.
enum scp_event : uint32_t {
    SCP_EVENT_RX_DATA_EVENT = 0,
    SCP_EVENT_RX_DATA = 1,
    SCP_EVENT_INVITE = 2,
    SCP_EVENT_INVITE_TIMER_EXPIRED = 3,
    SCP_EVENT_INVITE_RETX_TIMER_EXPIRED = 4,
    SCP_EVENT_OK = 5,
    SCP_EVENT_RESET = 6,
    SCP_EVENT_CLIENT_OPEN = 7,
    SCP_EVENT_SERVER_OPEN = 8,
    SCP_EVENT_COUNT = 9,
};

// The argument of a channel's timers and SAR callbacks.
struct scp_inner_block {
    uint32_t magic;  // QUIL_SCP_INNER_MAGIC
    quil_scp_instance_s* instance;
    uint32_t channel;
};

struct scp_channel_block {
    uint32_t magic;  // QUIL_SCP_CHANNEL_MAGIC
    scp_inner_block inner;
    quil_scp_instance_s* instance;
    quil_sar_instance sar;
    uint32_t index;
    quil_rtos_mutex mutex;  // "pri_control_block_access_mutex"
    quil_scp_state state;
    quil_vtimer invite_timer;
    quil_vtimer invite_retx_timer;
    quil_scp_channel_callback callback;
    void* argument;
    // Set while the state machine sends INVITE or OK: that send keeps the channel's lock, so
    // the peer's answer cannot be handled before the handler has moved to the state that
    // expects it.
    bool sending_handshake;
};

struct quil_scp_instance_s {
    uint32_t magic;  // QUIL_SCP_MAGIC
    scp_channel_block channels[QUIL_SCP_CHANNELS];
    quil_sar_block sar_block;
    std::atomic<uint32_t> mtu;  // QUIL_SCP_MTU_UNSET until set
    quil_scp_attr attr;
};

// One input of a channel's state machine.
struct scp_message {
    scp_event event;
    void* packet;  // RX_DATA: the received packet and its length
    uint32_t length;
    quil_scp_channel_callback callback;  // CLIENT_OPEN, SERVER_OPEN
    void* argument;
};

// Runs the channel's state handler under the channel's lock; its result.
int32_t scp_fsm(quil_scp_instance_s* instance, uint32_t channel, const scp_message& message);
// The virtual-timer callbacks; their argument is the channel's inner block.
void scp_invite_timer_callback(void* argument);
void scp_invite_retx_timer_callback(void* argument);
const char* scp_event_name(uint32_t event);
const char* scp_state_name(uint32_t state);
