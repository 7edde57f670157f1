// For fuzz programs of the packet layer: the runtime and its buffer pools started once, and a
// layer whose sends go nowhere.
#pragma once

#include <cstdint>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"

namespace vorna::transport::fuzzing {

inline int32_t discardSends(void*, quil_desc*, uint32_t, uint32_t* bytes) {
    *bytes = 0;
    return QUIL_OK;
}

// Starts the runtime and the buffer pools a layer takes its packets from.
inline bool startRuntime() {
    static const quil_desc_config pools{60, 2048, 1600, 2048};
    return quil_rtos_init() == QUIL_OK && quil_rtos_open() == QUIL_OK &&
           quil_desc_init(&pools) == QUIL_OK;
}

// A layer that drops what it sends; null when it cannot be made.
inline vorna_packet_layer* makeDiscardingLayer() {
    auto* layer = new vorna_packet_layer();
    if (vorna_packet_layer_create(layer) != QUIL_OK) return nullptr;
    vorna_packet_layer_set_sender(layer, &discardSends, nullptr);
    return layer;
}

}  // namespace vorna::transport::fuzzing
