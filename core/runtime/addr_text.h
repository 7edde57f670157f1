// Network addresses as text and host-name checks, for the socket layer and log lines.
//
// Unlike the rest of the core these report 0 on success and 87 (the platform's "invalid
// parameter") on failure.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

enum : int32_t { QUIL_UTIL_INVALID_PARAMETER = 87 };

// Longest texts with their terminator: "255.255.255.255" and
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
enum : uint32_t { QUIL_UTIL_IPV4_TEXT_MAX = 16, QUIL_UTIL_IPV6_TEXT_MAX = 46 };

// Addresses are in network order. 87 when the text and its terminator do not fit capacity.
QUIL_NODISCARD int32_t quil_util_ipv4_to_string(const uint8_t address[4], char* text,
                                                uint64_t capacity);
QUIL_NODISCARD int32_t quil_util_ipv6_to_string(const uint8_t address[16], char* text,
                                                uint64_t capacity);

// 87 for text that is not an address; the output is written only on success.
QUIL_NODISCARD int32_t quil_util_ipv4_from_string(const char* text, uint8_t address[4]);
QUIL_NODISCARD int32_t quil_util_ipv6_from_string(const char* text, uint8_t address[16]);

// A host name of labels separated by dots; qualified asks for at least two labels, else for
// exactly one.
bool quil_util_is_valid_host_name(const char* text, uint8_t qualified);
