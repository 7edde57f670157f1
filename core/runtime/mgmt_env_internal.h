// Shared between the environment manager and its configuration stores (private).
#pragma once

#include <cstdint>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"

#define MGMT_ENV_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_ENV, (level), (code), __VA_ARGS__)

// What a masked secret reads in the log.
inline constexpr const char* kMgmtEnvMaskedValue = "********";

// What a log line may show of a value given for the variable at `index` (-1: none): the mask
// for a secret's non-empty value, else the value itself.
const char* mgmt_env_loggable_value(int32_t index, const char* value);

// Sets a variable from a value read by a configuration store: checks that the stores may set
// it, clamps integers to the row's range and writes it through its typed setter.
int32_t mgmt_env_set_config_parameter(const char* name, uint32_t number, const char* text);

// The configuration stores (mgmt_env_stores.cpp).
void mgmt_env_stores_load();
void mgmt_env_stores_poll();
void mgmt_env_stores_destroy();
