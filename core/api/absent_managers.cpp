// Until the keyboard/mouse and collaboration managers are linked into the library, these weak
// definitions answer as managers that never started; each manager's own
// definitions replace them at link time (delete the stand-in when its manager lands).
#include "core/api/manager_services.h"
#include "core/runtime/quil_result.h"

__attribute__((weak)) int32_t get_negotiated_caps(uint32_t* caps) {
    *caps = 0;
    return QUIL_ERR_NOT_INIT;
}

__attribute__((weak)) bool quil_mgmt_collab_is_feature_enabled() {
    return false;
}

__attribute__((weak)) bool isRelativeMouseEnabled() {
    return false;
}

// A manager that is not running accepts every registration for its next start.
__attribute__((weak)) int32_t quil_mgmt_kmp_register_callback(uint32_t kind,
                                                              quil_mgmt_kmp_callback callback,
                                                              void* /*context*/) {
    if (kind > 15) return QUIL_ERR_INVALID_ARG;
    return callback == nullptr ? QUIL_ERR_NULL_PTR : QUIL_OK;
}

// A keyboard/mouse channel that is not open drops the keys.
__attribute__((weak)) int32_t send_kbd(uint32_t /*count*/, const quil_kmp_kbd_event* /*events*/) {
    return QUIL_OK;
}
