// Shared between the data manager's packet-layer files; not for other modules.
#pragma once

#include "core/runtime/event_log.h"
#include "core/transport/data_manager.h"
#include "core/transport/media_transport.h"

#define DATA_LOG(level, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, level, QUIL_ERR_FAILURE, __VA_ARGS__)
// The same with the failing call's own result code.
#define DATA_LOG_CODE(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, level, code, __VA_ARGS__)

// One call's hold on the process-wide layer; layer is null before init and from the close on.
// The close waits until every hold that found the layer has ended, so the layer (and the
// connection, which the exit destroys after the close) outlives the call.
struct vorna_data_layer_use {
    vorna_data_layer_use();
    ~vorna_data_layer_use();
    vorna_data_layer_use(const vorna_data_layer_use&) = delete;
    vorna_data_layer_use& operator=(const vorna_data_layer_use&) = delete;

    vorna_packet_layer* const layer;
};

// Clears the held flag of every descriptor of the chain and gives it back to its pools.
int32_t vorna_data_release(quil_desc* packet);
int32_t vorna_data_default_sender(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes);
// 0 for a handle of the table, else QUIL_ERR_INVALID_ARG with a log line naming the operation.
int32_t vorna_data_check_handle(const vorna_packet_layer* layer, int32_t handle,
                                const char* operation);
// True when seq lies in [start, end) modulo 65536.
inline bool vorna_seq_in_range(uint16_t seq, uint16_t start, uint16_t end) {
    return static_cast<uint16_t>(seq - start) < static_cast<uint16_t>(end - start);
}
// Posts bits on the layer's transmit event group.
inline void vorna_data_post(vorna_packet_layer* layer, uint32_t bits) {
    if (layer->tx_events != nullptr) {
        (void)quil_rtos_event_set(layer->tx_events, bits, QUIL_RTOS_EVENT_OR);  // live group
    }
}

// Seconds since the current session started, by the runtime's clock; 0 without a session.
uint64_t vorna_data_session_age_seconds();
// Forgets the external address and UDP port a session was told of.
void vorna_data_external_reset();
