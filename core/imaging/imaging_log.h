// How the imaging building blocks reach their logger object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorna::imaging {

// The logger interface of the class-based parts: write(message, level, result code) with a
// level threshold checked by the caller before the text is built.
// Interim stand-in until the core logger objects are on main; the imaging classes use only
// the members below, which are the core logger's.
class ImagingLogger {
public:
    virtual ~ImagingLogger() = default;
    virtual void write(const std::string& message, int32_t level, int32_t resultCode) = 0;

    int32_t levelThreshold() const { return levelThreshold_; }
    void setLevelThreshold(int32_t level) { levelThreshold_ = level; }
    int32_t defaultResultCode() const { return defaultResultCode_; }

private:
    int32_t defaultResultCode_ = 0;
    int32_t levelThreshold_ = 4;
};

using ImagingLoggerPtr = std::unique_ptr<ImagingLogger>;

// Log levels of the class-based log calls.
inline constexpr int32_t kLogError = 1;
inline constexpr int32_t kLogInfo = 2;
inline constexpr int32_t kLogDebug = 3;
inline constexpr int32_t kLogTrace = 4;

// Whether a message of `level` would be written; checked before building costly texts.
inline bool admits(const ImagingLogger& logger, int32_t level) {
    return logger.levelThreshold() >= level;
}

// Writes `message` when the logger's threshold admits `level`; ordinary messages carry the
// logger's own default result code.
inline void logAt(ImagingLogger& logger, int32_t level, const std::string& message) {
    if (admits(logger, level)) logger.write(message, level, logger.defaultResultCode());
}

inline void logError(ImagingLogger& logger, int32_t resultCode, const std::string& message) {
    if (logger.levelThreshold() > 0) logger.write(message, kLogError, resultCode);
}

}  // namespace vorna::imaging
