// State of the client library shared by its exports (private to core/api).
#pragma once

#include "core/runtime/logger.h"

namespace vorna::api {

// The library's logger (category CLIENT): made by the first of vorna_client_log_init and
// vorna_client_init that finds none, destroyed by vorna_client_exit.
vorna::logging::LoggerBase* libraryLogger();
void ensureLibraryLogger();
void destroyLibraryLogger();

inline constexpr uint32_t kClientLogRetentionDays = 10;

}  // namespace vorna::api
