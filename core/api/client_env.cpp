// The configuration-variable exports: typed look-ups of the environment manager.
#include <cstring>

#include "core/api/vorna_client_env.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

using vorna::runtime::guardExport;

uint32_t vorna_client_env_get_max_string_length() {
    return guardExport(__func__, 0u, [] { return static_cast<uint32_t>(MGMT_ENV_VALUE_SIZE); });
}

int32_t vorna_client_env_get_string_by_name(const char* name, char* value) {
    return guardExport(__func__, [&]() -> int32_t {
        char text[MGMT_ENV_VALUE_SIZE] = {};
        const int32_t result = quil_mgmt_env_get_string_by_name(name, text, sizeof text);
        if (result != QUIL_OK) {
            return result;
        }
        if (value == nullptr) {
            return QUIL_ERR_NULL_PTR;
        }
        text[sizeof text - 1] = '\0';
        std::memcpy(value, text, std::strlen(text) + 1);
        return QUIL_OK;
    });
}

int32_t vorna_client_env_get_uint_by_name(const char* name, uint32_t* value) {
    return guardExport(__func__, [&] {
        uint32_t read = 0;
        const int32_t result = quil_mgmt_env_get_uint_by_name(name, &read);
        if (result == QUIL_OK && value != nullptr) {
            *value = read;
        }
        return result;
    });
}
