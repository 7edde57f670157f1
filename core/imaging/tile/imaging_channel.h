// What the slice packet queue needs of the imaging data channel of the media transport and
// of the imaging manager's event queue. Received slices arrive as chains of the runtime's
// buffer descriptors: each descriptor holds one packet, its low 24 flag bits and its user
// word carry the packet's header word, and the last descriptor of a slice ends its chain.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

// The channel's queues in the transport's own order: free and used slots of the transmit queue,
// then of the receive queue, whose used slots are the complete slices waiting in it.
struct ChannelQueueInfo {
    uint32_t transmit_free = 0;
    uint32_t transmit_used = 0;
    uint32_t receive_free = 0;
    uint32_t receive_used = 0;
};

class IImagingDataChannel {
public:
    using ReceiveCallback = void (*)(void* argument);

    virtual ~IImagingDataChannel() = default;
    // The first data byte of the next received slice's first descriptor; QUIL_ERR_POOL_EMPTY
    // when nothing is waiting.
    virtual int32_t receive(uint8_t** buffer) = 0;
    virtual ChannelQueueInfo queueInfo() = 0;
    // Called for every packet received (an earlier callback is replaced).
    virtual int32_t registerReceiveCallback(ReceiveCallback callback, void* argument) = 0;
    virtual void deregisterReceiveCallback() = 0;
};

// The imaging manager's event queue: post never waits; a full queue is a failure result.
class ISliceReadyPoster {
public:
    virtual ~ISliceReadyPoster() = default;
    virtual int32_t post(const void* message, uint32_t length) = 0;
};

}  // namespace vorna::imaging::tile
