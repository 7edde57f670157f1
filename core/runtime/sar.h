// Segmentation and reassembly of application protocol data units (APDUs).
//
// quil_sar cuts an APDU into segments that fit a transport's MTU and puts received segments
// back together. It never touches buffers directly: seven callbacks obtain, send, free, address
// and copy them, so flat memory and descriptor chains are served alike.
//
// A segment is the caller's user header, an 8-byte segment header (big-endian total APDU
// length, 16-bit payload length, type, reserved) and the payload.
//
// Reassembly runs on one receiving thread per instance; completed APDUs are handed to readers
// under a lock, so retrieval, check and flush may run on other threads. Segmentation may run
// on a sending thread at the same time.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"

typedef struct quil_sar_block_s* quil_sar_block;
typedef struct quil_sar_instance_s* quil_sar_instance;

enum : uint8_t {
    QUIL_SAR_SEG_FIRST = 1,
    QUIL_SAR_SEG_MIDDLE = 2,
    QUIL_SAR_SEG_LAST = 3,
    QUIL_SAR_SEG_ONLY = 4,
};

enum : uint32_t {
    QUIL_SAR_SEGMENT_HEADER_LENGTH = 8,
    QUIL_SAR_MAX_SEGMENT_PAYLOAD = 0xFFFF,  // the payload length field is 16 bits wide
    QUIL_SAR_MAX_INSTANCES = 128,           // per block set
    // Received segments held at once, per block set: room for two of the largest control
    // messages (132096 bytes) cut at the smallest payload a legal MTU gives (384 bytes), one
    // waiting to be read while the next arrives.
    QUIL_SAR_MAX_SEGMENTS = 688,
    QUIL_SAR_MAX_APDUS = 128,  // complete APDUs waiting, per block set
};

struct quil_sar_callbacks {
    // A buffer of at least size bytes for one outgoing segment; 0 and *buffer set, or non-zero
    // (or a null buffer) when none is available.
    int32_t (*buffer_get)(void** buffer, uint32_t size, void* context);
    void* buffer_get_context;
    // Hands a finished segment to the sender, which owns it from then on.
    void (*segment_out)(void* buffer, uint32_t length, void* context);
    void* segment_out_context;
    // Releases a received segment's buffer.
    void (*receive_free)(void* buffer, void* context);
    void* receive_free_context;
    // Address of the byte at offset in an outgoing buffer.
    void (*write_pointer)(void* buffer, uint32_t offset, uint8_t** pointer, void* context);
    void* write_pointer_context;
    // Address of the byte at offset in a received buffer.
    void (*read_pointer)(void* buffer, uint32_t offset, const uint8_t** pointer, void* context);
    void* read_pointer_context;
    // Copies length bytes from a flat source into an outgoing buffer.
    void (*transmit_copy)(uint8_t* dest, const uint8_t* source, uint32_t length, void* context);
    void* transmit_copy_context;
    // Copies length bytes out of a received buffer into flat memory.
    void (*receive_copy)(uint8_t* dest, const uint8_t* source, uint32_t length, void* context);
    void* receive_copy_context;
};

QUIL_NODISCARD int32_t quil_sar_block_create(quil_sar_block* block);
void quil_sar_block_delete(quil_sar_block* block);

// 0; the instance is open and waits for a first or only segment.
QUIL_NODISCARD int32_t quil_sar_open(quil_sar_instance* instance, quil_sar_block block,
                                     const quil_sar_callbacks* callbacks);
// 0, or -503 when not open. Releases every held segment and APDU and clears the handle.
QUIL_NODISCARD int32_t quil_sar_close(quil_sar_instance* instance);

// Sends apdu as segments of at most mtu bytes, each starting with the user header. 0 (bytes_sent
// is less than the APDU's length when no buffer was available), -501 (MTU too small), -502 (a
// missing buffer) or -503 (not open).
QUIL_NODISCARD int32_t quil_sar_segment(quil_sar_instance instance, const uint8_t* apdu,
                                        uint32_t apdu_length, uint32_t mtu,
                                        const uint8_t* user_header, uint32_t user_header_length,
                                        uint32_t* bytes_sent);

// Takes one received segment of segment_length bytes (user header included); SAR owns the
// buffer from then on. 0 (ready set when an APDU completed, with its length), -500 when the
// segment was dropped (out of order, inconsistent lengths, too many segments held), -503 when
// closed.
QUIL_NODISCARD int32_t quil_sar_reassemble(quil_sar_instance instance, void* segment,
                                           uint32_t segment_length, uint32_t user_header_length,
                                           uint8_t* apdu_ready, uint32_t* apdu_length);

// Copies up to capacity bytes of the oldest complete APDU, continuing where the previous call
// stopped. 0, -502, -503, -506 when no APDU waits, -501 when user_header_length differs from
// the one the segments were received with.
QUIL_NODISCARD int32_t quil_sar_retrieve(quil_sar_instance instance, uint8_t* dest,
                                         uint32_t capacity, uint32_t user_header_length,
                                         uint32_t* bytes_copied, uint32_t* bytes_left);

// 1 when a complete APDU waits, else 0.
QUIL_NODISCARD int32_t quil_sar_apdu_check(quil_sar_instance instance);
// Drops the oldest complete APDU: 0, -506 when none waits, -503 when not open.
QUIL_NODISCARD int32_t quil_sar_apdu_flush(quil_sar_instance instance);
// Drops every complete APDU and the one being assembled.
QUIL_NODISCARD int32_t quil_sar_all_flush(quil_sar_instance instance);
