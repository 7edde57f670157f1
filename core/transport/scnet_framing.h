// Receive framing of the TLS stream: whole units (signalling APDU frames, HTTP messages) cut
// from bytes that arrive in pieces of any size. It knows nothing of sockets or TLS: the bytes
// come from a read function, so the connection, tests and the fuzzer all drive the same code.
//
// A unit is read with at most one read per expected piece: the 8-byte header, then 192, 200
// or 10 more bytes of an HTTP header, then the rest. HTTP bytes read past a message's end
// are kept and handed to the next unit before anything new is read.
#pragma once

#include <cstdint>

#include "core/transport/scnet.h"

enum scnet_rx_state : uint32_t { SCNET_RX_IDLE, SCNET_RX_HEADER, SCNET_RX_HTTP, SCNET_RX_PAYLOAD };

// Reads at most `length` bytes into `to` for a unit in `state`: >0 bytes read, 0 when nothing
// is there yet, <0 on failure (the reader has logged why).
typedef int (*scnet_read_fn)(void* context, uint8_t* to, int length, scnet_rx_state state);

struct scnet_framing {
    scnet_rx_state state;
    int32_t expected;   // bytes still wanted for the current piece
    uint32_t position;  // bytes of the unit in `buffer` so far
    scnet_data_buf* buffer;
    // Bytes read past the end of an HTTP message: the start of the next unit.
    uint8_t carry[SCNET_UNIT_SIZE];
    uint32_t carry_length;
};

// One step of the unit under way: at most one read. Returns 0 to go on, with *completed set
// when a unit is whole (the caller owns that buffer from then on), or a failure code after
// a log line; after a failure the framing must be reset before it is used again.
int32_t scnet_framing_step(scnet_framing* framing, quil_rtos_block_pool pool, scnet_read_fn read,
                           void* context, scnet_data_buf** completed);
// Returns the buffer of the unit under way to the pool and forgets carried bytes.
void scnet_framing_reset(scnet_framing* framing, quil_rtos_block_pool pool);
// True when bytes of the next unit wait without a read.
bool scnet_framing_has_carry(const scnet_framing* framing);
