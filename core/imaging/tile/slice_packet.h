// The packets of one received slice as the decoder's packet manager reads them, and the
// source that hands them out.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

struct SlicePacket {
    uint32_t end = 0;       // payload bytes of the packet
    uint32_t read_pos = 0;  // payload bytes already consumed
    uint64_t header_word = 0;
    const uint8_t* buffer = nullptr;  // start of the payload
};

// What the source says about the slice whose packets it hands out.
struct SliceTicket {
    void* handle = nullptr;  // what freePackets() releases
    bool truncated = false;  // the slice had more packets than the source holds records for
};

// Hands out the packets of one slice at a time. One slice goes to one reader: the reader
// holds the source's lock (lock()/unlock()) for the whole reception of a slice.
class ISlicePacketSource {
public:
    virtual ~ISlicePacketSource() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // With the lock held: the next packet of the current slice (loading the next slice
    // first when none is loaded), or null once the slice is used up, which unloads it.
    virtual SlicePacket* nextPacket(SliceTicket* ticket) = 0;
    // Releases a slice's packets once nothing reads them any more.
    virtual void freePackets(void* handle) = 0;
};

}  // namespace vorna::imaging::tile
