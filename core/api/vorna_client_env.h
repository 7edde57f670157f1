// Exports of the core library for reading its configuration variables (the `vorna.*` names).
#pragma once

#include <cstdint>

#include "core/runtime/vorna_export.h"

// Size of the text buffer vorna_client_env_get_string_by_name fills.
VORNA_EXPORT uint32_t vorna_client_env_get_max_string_length();
// Reads a text variable into a buffer of vorna_client_env_get_max_string_length() bytes; on
// failure (-501 also for a variable of another type) returns the configuration store's result
// and leaves the buffer alone.
VORNA_EXPORT int32_t vorna_client_env_get_string_by_name(const char* name, char* value);
// Reads an unsigned variable (8, 16 or 32 bits; -501 for another type); *value is written only
// on success (0).
VORNA_EXPORT int32_t vorna_client_env_get_uint_by_name(const char* name, uint32_t* value);
