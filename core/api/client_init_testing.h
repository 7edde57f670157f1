// The start-up parameters tests pass to vorna_client_init: the log fields set, every log line
// going to the test's own callback.
#pragma once

#include "core/api/vorna_client.h"

namespace vorna::api::testing {

inline vorna_client_init_params loggingInitParams(const char* appName, uint32_t filterMode,
                                                  vorna_client_log_callback callback,
                                                  void* context) {
    vorna_client_init_params params{};
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = appName;
    params.filter_mode = filterMode;
    params.log_callback = callback;
    params.log_callback_context = context;
    return params;
}

}  // namespace vorna::api::testing
