// The environment manager: every run-time setting of the core library as a named `vorna.*`
// configuration variable, read and written through typed getters and setters.
//
// Results: 0, -501 (unknown name or a variable of another type), -503 (manager not started),
// -505 (callback table full), -510 (a slot that holds no value).
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>
#include <cstdio>

enum : uint32_t {
    MGMT_ENV_TYPE_UNDEFINED = 0,
    MGMT_ENV_TYPE_DEPRECATED = 1,
    MGMT_ENV_TYPE_UINT8 = 2,
    MGMT_ENV_TYPE_UINT16 = 3,
    MGMT_ENV_TYPE_UINT32 = 4,
    MGMT_ENV_TYPE_STRING = 5,
    MGMT_ENV_TYPE_ENUM = 6,
    MGMT_ENV_TYPE_ENET_ADDR = 7,
};

enum : uint32_t {
    MGMT_ENV_VALUE_SIZE = 256,  // a value image; a text value holds 255 bytes and a zero
    MGMT_ENV_MAX_ROWS = 300,    // value slots kept
    MGMT_ENV_MAX_CALLBACKS = 16,
};

// Change events delivered to the callbacks.
enum : uint32_t {
    MGMT_ENV_EVENT_RESET = 1,
    MGMT_ENV_EVENT_RESET_STORAGE = 2,
    MGMT_ENV_EVENT_VAR_CHANGED = 8,  // argument: the variable's row
};

// Values of a row's configurable, store_kind and range_check fields.
enum : uint32_t {
    MGMT_ENV_CONFIGURABLE = 2,
    MGMT_ENV_STORE_INTEGER = 1,
    MGMT_ENV_STORE_TEXT = 2,
    MGMT_ENV_RANGE_CLAMPED = 2,
};

// One row of the variable table.
struct mgmt_env_lookup_entry {
    const char* name;
    uint32_t id;
    uint32_t type;
    int32_t attr_a;
    int32_t attr_b;         // bit 1: writes from the stores are volatile; bit 3: notify changes
    uint32_t configurable;  // MGMT_ENV_CONFIGURABLE: the configuration stores may set it
    uint32_t store_kind;    // MGMT_ENV_STORE_INTEGER or _TEXT; 0 not read from the stores
    uint32_t range_check;   // MGMT_ENV_RANGE_CLAMPED: store integers are clamped to [min, max]
    uint32_t min;
    uint32_t max;
    uint32_t reserved;
    const char* default_text;
};

// The table: row 0 "???", the variables, then the end marker.
const mgmt_env_lookup_entry* mgmt_env_lookup_table();
// Number of variables (rows 1..count).
QUIL_NODISCARD int32_t quil_mgmt_env_get_num_vars();
// The row of a name, or -1. Row 0 can be found; the end marker cannot.
QUIL_NODISCARD int32_t quil_mgmt_env_lookup_index_by_name(const char* name);
// True for variables whose values are secrets and never logged in the clear.
bool mgmt_env_is_secret_index(int32_t index);

// ---- getters ------------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_mgmt_env_get_uint8_by_name(const char* name, uint8_t* value);
QUIL_NODISCARD int32_t quil_mgmt_env_get_uint16_by_name(const char* name, uint16_t* value);
QUIL_NODISCARD int32_t quil_mgmt_env_get_uint32_by_name(const char* name, uint32_t* value);
QUIL_NODISCARD int32_t quil_mgmt_env_get_enum_by_name(const char* name, int32_t* value);
QUIL_NODISCARD int32_t quil_mgmt_env_get_enet_addr_by_name(const char* name, uint8_t value[6]);
// Copies at most min(length, 256) bytes, the last one copied being a zero; length 0 writes
// nothing.
QUIL_NODISCARD int32_t quil_mgmt_env_get_string_by_name(const char* name, char* value,
                                                        uint32_t length);
// Types 2, 3 and 4, widened with zeros.
QUIL_NODISCARD int32_t quil_mgmt_env_get_uint_by_name(const char* name, uint32_t* value);
uint8_t quil_mgmt_env_get_codec_indicator();
uint8_t quil_mgmt_env_get_decoder_watermark_size();

// ---- setters ------------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_mgmt_env_set_uint8_by_name(const char* name, uint32_t is_volatile,
                                                       uint32_t value);
QUIL_NODISCARD int32_t quil_mgmt_env_set_uint16_by_name(const char* name, uint32_t is_volatile,
                                                        uint32_t value);
QUIL_NODISCARD int32_t quil_mgmt_env_set_uint32_by_name(const char* name, uint32_t is_volatile,
                                                        uint32_t value);
QUIL_NODISCARD int32_t quil_mgmt_env_set_enum_by_name(const char* name, uint32_t is_volatile,
                                                      int32_t value);
QUIL_NODISCARD int32_t quil_mgmt_env_set_enet_addr_by_name(const char* name, uint32_t is_volatile,
                                                           const uint8_t value[6]);
QUIL_NODISCARD int32_t quil_mgmt_env_set_string_by_name(const char* name, uint32_t is_volatile,
                                                        const char* value);
QUIL_NODISCARD int32_t quil_mgmt_env_set_mac_addr(uint32_t is_volatile, const uint8_t value[6]);

// ---- defaults -----------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_mgmt_env_set_default_by_name(const char* name, uint32_t is_volatile);
int32_t mgmt_env_set_var_to_default_by_index(uint32_t is_volatile, int32_t index);
// Copies the compiled default in its value width; length receives the width (text: its
// length plus one).
int32_t mgmt_env_get_compiled_default_by_index(int32_t index, void* buffer, uint32_t size,
                                               uint32_t* length);

// ---- text form and listing ----------------------------------------------------------------
enum : uint32_t { MGMT_ENV_TEXT_SIZE = 49 };  // 48 characters and the zero
// The slot's current value as text; secrets are masked.
void mgmt_env_var_to_text(int32_t index, char (&text)[MGMT_ENV_TEXT_SIZE]);
void quil_mgmt_env_log_var_list();
void quil_mgmt_env_log_var_list_to_file(FILE* file);

// ---- change callbacks and notifications ---------------------------------------------------
typedef void (*quil_mgmt_env_cback)(void* context, uint32_t event, const uint32_t* argument);
QUIL_NODISCARD int32_t quil_mgmt_env_register_cback(quil_mgmt_env_cback callback, void* context);
void quil_mgmt_env_reset();
void quil_mgmt_env_reset_storage();
// event: 16, 32, 64 or 128.
void quil_mgmt_env_notify_env_users(uint32_t event, const uint32_t* argument);

// ---- life cycle ---------------------------------------------------------------------------
// Computes the defaults, creates the manager's two threads (they run once the real-time
// layer opens) and loads the configuration stores. -503 when already started, or while a
// thread that an earlier exit could not stop (it logs the failure) still runs.
QUIL_NODISCARD int32_t quil_mgmt_env_init(uint32_t mode);
void quil_mgmt_env_exit();
