// Session statistics: establishment time, time to first image, round-trip time, packet
// and byte counts, and how many session resumes succeeded or failed.
//
// The session state machine reports start, activation, reconnection and end; the data
// transport and the imaging manager feed figures through the receivers below. Every field
// is atomic; readers may see a figure from just before or just after a change.
#pragma once

#include <cstdint>

// Kinds of quil_mgmt_stat_get_uint32.
enum : uint32_t {
    QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS = 0,
    QUIL_MGMT_STAT_FIRST_IMAGE_MS = 1,
    QUIL_MGMT_STAT_RTT_MS = 2,
    QUIL_MGMT_STAT_PACKETS_RECEIVED = 3,
    QUIL_MGMT_STAT_PACKETS_LOST = 4,
    QUIL_MGMT_STAT_RESUMES_SUCCESSFUL = 5,
    QUIL_MGMT_STAT_RESUMES_FAILED = 6,
};

// Kinds of quil_mgmt_stat_ex_get_uint64.
enum : uint32_t {
    QUIL_MGMT_STAT_BYTES_RECEIVED = 0,
};

// Bits of the mask mgmt_stat_quil_sess_cback receives.
enum : uint32_t {
    QUIL_MGMT_STAT_EVENT_OPEN = 1,
    QUIL_MGMT_STAT_EVENT_RESET = 2,
    QUIL_MGMT_STAT_EVENT_ACTIVE = 4,
    QUIL_MGMT_STAT_EVENT_CLOSED = 16,
};

int32_t quil_mgmt_stat_init();
void quil_mgmt_stat_exit();
int32_t quil_mgmt_stat_restart_session();
int32_t quil_mgmt_stat_session_active();
int32_t quil_mgmt_stat_session_reconnecting();
int32_t quil_mgmt_stat_session_ended();
void mgmt_stat_quil_sess_cback(uint32_t mask);

// Receivers registered with the imaging manager and the data transport.
void mgmt_stat_image_cback(void* context, uint32_t event);
bool mgmt_stat_counter_cback(uint32_t value, uint32_t kind);
bool mgmt_stat_bytes_received_cback(uint64_t value, uint32_t flag);

// 0; -500 before init or for a figure not yet known; -501 unknown kind; -502 null out.
int32_t quil_mgmt_stat_get_uint32(uint32_t kind, uint32_t* out);
// 0; 3 for a null out; -500 before init or for an unknown kind.
int32_t quil_mgmt_stat_ex_get_uint64(uint32_t kind, uint64_t* out);

// Back to "not initialised", for tests.
void quil_mgmt_stat_reset_for_test();
