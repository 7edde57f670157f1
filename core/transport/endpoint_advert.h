// The endpoint advertisement: a protocol-buffers message (schema endpoint_advert.proto, code
// generated for protobuf-c at build time) that tells the other end what kind of endpoint it
// talks to. The client builds its own once at start-up into the session context; the host's,
// from its answer, is decoded only to be logged and to read its implementation kind.
//
// Decoding allocates from this module's byte budget of 1024 bytes, so an advertisement whose
// decoded form needs more is refused as undecodable.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

enum : uint32_t {
    QUIL_EA_MAX_BLOB = 1000,  // largest serialised advertisement, either direction
    QUIL_EA_POOL_BYTES = 1024,
    QUIL_EA_PART_NUMBER_CHARS = 8,
};

struct quil_ea_record {
    uint8_t data[QUIL_EA_MAX_BLOB];
    uint32_t length;
};

enum : uint32_t {
    QUIL_EA_IMPLEMENTATION_SOFTWARE = 0,
    QUIL_EA_IMPLEMENTATION_HARDWARE = 1,
    QUIL_EA_IMPLEMENTATION_OTHER = 2,  // not given, or another value
};

struct quil_ea_data {
    uint32_t implementation;
    char part_number[12];  // up to 8 characters of the part number, zero-filled
};
static_assert(sizeof(quil_ea_data) == 16);

// Once at start-up; a second call while initialised stops the process.
QUIL_NODISCARD int32_t quil_mgmt_vorna_ea_init();
void quil_mgmt_vorna_ea_deinit();
bool quil_mgmt_vorna_ea_is_initialized();

// Builds this client's advertisement into the record (the real operating system, processor
// and memory of this machine) and logs it. Misuse and an advertisement over 1000 bytes stop
// the process.
void quil_mgmt_vorna_ea_generate_protobuf_blob(quil_ea_record* record);
// Decodes and logs an advertisement: 0, -501 for an empty record, -500 when it does not decode.
QUIL_NODISCARD int32_t quil_mgmt_vorna_ea_dump_protobuf_blob(const quil_ea_record* record,
                                                             const char* label, int32_t category);
// 0, or -501 when the record is empty or does not decode.
QUIL_NODISCARD int32_t quil_mgmt_vorna_ea_get_data(const quil_ea_record* record,
                                                   quil_ea_data* result);

// Live allocations of the module's allocator (0 after every decode has been freed).
uint32_t quil_mgmt_vorna_ea_live_allocations();
