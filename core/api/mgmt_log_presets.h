// Event-log presets: `vorna.event_enhanced_log_cat` names one area of the core library whose
// event-log categories are raised to the debug level; every other category is left to the
// filter mode.
#pragma once

#include <cstdint>

// Gives every category its level from the preset the variable names.
void mgmt_sys_common_set_event_log_filters();

// The management system's configuration-change callback: re-applies the presets when the
// variable changes or the stores are reset. A null argument is an internal error.
void mgmt_sys_quil_mgmt_env_cback(void* context, uint32_t event, const uint32_t* argument);
