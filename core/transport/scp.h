// SCP: up to eight reliable message channels over one media channel.
//
// Each SCP channel opens with a small INVITE / OK handshake, carries application messages
// (APDUs) of any length cut into segments that fit one media packet, and is reset by its
// owner. SCP neither sends nor receives by itself: the owner of an instance hands it callbacks
// that allocate, fill, send and free packet buffers, feeds it every received packet through
// quil_scp_rx_pkt_process, and receives the channel events through a channel callback.
// Segmentation and reassembly are the APDU segmentation module's (sar.h); the invitation and
// retransmission timers are virtual timers (vtimer.h), so quil_vtimer_init must have run.
//
// An SCP packet (all fields big-endian) is a 4-byte SCP header {channel id 0-7, PRI number 0,
// type, 0} followed by the segmentation header {APDU length (4), payload length (2), segment
// kind, 0} and the segment payload. INVITE carries the one-byte APDU 1, OK the APDU 2.
//
// Results are the codes of quil_result.h. Misuse (wrong magic numbers, failed kernel
// objects, a channel above 7 where the caller must know better) stops the process through
// quil_assert.
//
// Concurrency: each channel's lock serialises its state machine and its receives. Segments
// are handed to the owner's send callback with that lock released, so a channel takes its
// sends from one thread at a time (two senders' segments could interleave), and the
// "APDU complete" event is delivered unlocked too; the other channel events are delivered
// with the lock held, so their callbacks must not call back into SCP for the same channel
// (they post to their own thread). Timer expiries run on the virtual-timer thread, packet
// processing on the owner's thread.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"

typedef struct quil_scp_instance_s* quil_scp_instance;

enum : uint32_t {
    QUIL_SCP_CHANNELS = 8,
    QUIL_SCP_MAX_INSTANCES = 8,
    QUIL_SCP_HEADER_LENGTH = 4,  // the SCP header before the segmentation header
    QUIL_SCP_PACKET_OVERHEAD = 12,
    QUIL_SCP_MAGIC = 0x53435000u,
    QUIL_SCP_CHANNEL_MAGIC = 0x55534552u,
    QUIL_SCP_INNER_MAGIC = 0x50524900u,
    QUIL_SCP_MTU_UNSET = 0xDEADDEADu,
};

// Packet types (byte 2 of the SCP header).
enum : uint8_t {
    QUIL_SCP_TYPE_DATA = 0,
    QUIL_SCP_TYPE_INVITE = 1,
    QUIL_SCP_TYPE_OK = 2,
};

// Events of the channel callback's mask.
enum : uint32_t {
    QUIL_SCP_EVENT_APDU_COMPLETE = 0x10,  // pointer: the APDU's length (uint32_t)
    QUIL_SCP_EVENT_OPEN = 0x20,
    QUIL_SCP_EVENT_OPEN_TIMEOUT = 0x40,
    QUIL_SCP_EVENT_RESET = 0x80,
};

// Channel states.
enum quil_scp_state : uint32_t {
    QUIL_SCP_STATE_READY = 0,
    QUIL_SCP_STATE_CONNECT = 1,
    QUIL_SCP_STATE_CONNECT_PENDING = 2,
    QUIL_SCP_STATE_RESET_PENDING = 3,
    QUIL_SCP_STATE_OPEN = 4,
};

// The callback of a user of an SCP-based message channel manager (FCC, HDC, UFCC, UHDC):
// (argument, the manager's event number, 0).
typedef void (*quil_mgmt_chan_callback)(void* argument, uint32_t event, uint32_t value);

// (channel, argument, event mask, pointer).
typedef void (*quil_scp_channel_callback)(uint32_t channel, void* argument, uint32_t events,
                                          void* pointer);

// The owner's buffer callbacks; each is called with its own argument and the SCP channel.
typedef void (*quil_scp_rx_buf_free_fn)(void* argument, uint32_t channel, void* buffer);
typedef void (*quil_scp_rx_memcpy_fn)(void* argument, uint32_t channel, uint8_t* dest,
                                      const uint8_t* source, uint32_t length);
typedef void (*quil_scp_wr_ptr_calc_fn)(void* argument, uint32_t channel, void* buffer,
                                        uint32_t offset, uint8_t** pointer);
typedef void (*quil_scp_rd_ptr_calc_fn)(void* argument, uint32_t channel, void* buffer,
                                        uint32_t offset, const uint8_t** pointer);
typedef void (*quil_scp_tx_memcpy_fn)(void* argument, uint32_t channel, uint8_t* dest,
                                      const uint8_t* source, uint32_t length);
// 0 with *buffer set, or non-zero when no buffer could be had.
typedef int32_t (*quil_scp_buf_get_fn)(void* argument, uint32_t channel, void** buffer,
                                       uint32_t size);
// The owner sends the filled buffer and owns it from then on.
typedef void (*quil_scp_seg_out_fn)(void* argument, uint32_t channel, void* buffer,
                                    uint32_t length);

struct quil_scp_attr {
    uint8_t client;              // non-zero: quil_scp_sess_connect opens as client (sends INVITE)
    uint8_t invite_retx;         // 1: INVITE is repeated, and sends above max_apdu_size are refused
    uint32_t max_apdu_size;      // bytes
    uint32_t invite_timeout_ms;  // how long an open waits for the peer
    uint32_t retx_period_ms;     // INVITE repetition period
    quil_scp_rx_buf_free_fn rx_buf_free;
    void* rx_buf_free_arg;
    quil_scp_rx_memcpy_fn rx_memcpy;
    void* rx_memcpy_arg;
    quil_scp_wr_ptr_calc_fn wr_ptr_calc;
    void* wr_ptr_calc_arg;
    quil_scp_rd_ptr_calc_fn rd_ptr_calc;
    void* rd_ptr_calc_arg;
    quil_scp_tx_memcpy_fn tx_memcpy;
    void* tx_memcpy_arg;
    quil_scp_buf_get_fn buf_get;
    void* buf_get_arg;
    quil_scp_seg_out_fn seg_out;
    void* seg_out_arg;
};

// Creates the pool of instances; -503 when already initialised.
QUIL_NODISCARD int32_t quil_scp_init();
void quil_scp_exit();
bool quil_scp_is_initialized();

// -503 before init (*instance null). Every channel starts READY; the MTU is unset.
QUIL_NODISCARD int32_t quil_scp_create(quil_scp_instance* instance, const quil_scp_attr* attr);
QUIL_NODISCARD int32_t quil_scp_destroy(quil_scp_instance instance);
// The media payload size the owner's packets may have; segments carry at most mtu - 12
// payload bytes. Must be larger than 12 before a channel opens.
QUIL_NODISCARD int32_t quil_scp_mtu_set(quil_scp_instance instance, uint32_t mtu);

// Opens a channel as client or server (by the instance's attribute); the callback receives
// the channel's events from then on. The state machine's result.
QUIL_NODISCARD int32_t quil_scp_sess_connect(quil_scp_instance instance, uint32_t channel,
                                             quil_scp_channel_callback callback, void* argument);
QUIL_NODISCARD int32_t quil_scp_sess_reset(quil_scp_instance instance, uint32_t channel);

// Sends one APDU on an open channel; *sent: the bytes accepted.
QUIL_NODISCARD int32_t quil_scp_data_send(quil_scp_instance instance, uint32_t channel,
                                          const uint8_t* buffer, uint32_t length, uint32_t* sent);
// Copies the oldest complete APDU (or the next part of it) into buffer; *more: its bytes still
// to come. -506 when no APDU waits, -503 unless the channel is open.
QUIL_NODISCARD int32_t quil_scp_data_receive(quil_scp_instance instance, uint32_t channel,
                                             uint8_t* buffer, uint32_t size, uint32_t* length,
                                             uint32_t* more);
// Drops the oldest complete APDU; -506 when none waits.
QUIL_NODISCARD int32_t quil_scp_apdu_flush(quil_scp_instance instance, uint32_t channel);

// Processes one received packet of `length` bytes at `packet` (its first four bytes in one
// piece; the rest is read through the owner's read callbacks). A packet with a bad SCP header
// is refused with -511 and stays the caller's, as it does on -502 (null instance or packet)
// and on -503 before init; in every other case SCP has taken the packet (freed it, or kept it
// for reassembly) and returns the state machine's result.
QUIL_NODISCARD int32_t quil_scp_rx_pkt_process(quil_scp_instance instance, void* packet,
                                               uint32_t length);

// The channel's current state (for the owner's diagnostics and tests).
QUIL_NODISCARD int32_t quil_scp_chan_state(quil_scp_instance instance, uint32_t channel,
                                           quil_scp_state* state);
