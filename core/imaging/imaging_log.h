// How the imaging building blocks reach their logger object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/logger.h"

namespace vorna::imaging {

// The class-based parts log through the core's logger objects.
using ImagingLogger = vorna::logging::LoggerBase;
using ImagingLoggerPtr = std::unique_ptr<vorna::logging::LoggerBase>;

// Log levels of the class-based log calls.
inline constexpr int32_t kLogError = 1;
inline constexpr int32_t kLogInfo = 2;
inline constexpr int32_t kLogDebug = 3;
inline constexpr int32_t kLogTrace = 4;

// Whether a message of `level` would be written; checked before building costly texts.
inline bool admits(const ImagingLogger& logger, int32_t level) {
    return logger.threshold() >= level;
}

// Writes `message` when the logger's threshold admits `level`; ordinary messages carry the
// logger's own default result code.
inline void logAt(ImagingLogger& logger, int32_t level, const std::string& message) {
    if (admits(logger, level)) logger.write(message, level, logger.defaultResultCode());
}

inline void logError(ImagingLogger& logger, int32_t resultCode, const std::string& message) {
    if (logger.threshold() > 0) logger.write(message, kLogError, resultCode);
}

}  // namespace vorna::imaging
