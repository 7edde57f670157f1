// CRC-32 (the reflected 0xEDB88320 polynomial of zlib and Ethernet) and the 128-bit
// MurmurHash3 in the early form with per-block multipliers, which the USB manager's device
// hashes depend on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/quil_result.h"

// Readies the CRC (zlib's crc32); called once at system start before any update. Returns 0.
QUIL_NODISCARD quil_result quil_crc_init();
// Marks the table unusable again (system stop).
void quil_crc_exit();

// Continues a CRC over data: start from 0, feed the result back for the next piece.
// -503 with a crc of 0 when the table has not been built.
QUIL_NODISCARD quil_result quil_crc_update(const void* data, size_t length, uint32_t* crc);

// The 128-bit hash of data as four 32-bit words h1..h4.
void quil_murmur3_x86_128(const void* data, size_t length, uint32_t seed, uint32_t out[4]);
