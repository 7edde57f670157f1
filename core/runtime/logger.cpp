// The core library's logger and the logger that discards.
#include "core/runtime/logger.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/runtime/event_log.h"
#include "platform/control_text.h"

namespace vorna::logging {
namespace {

class Logger final : public LoggerBase {
public:
    explicit Logger(int32_t category) : category_(category) {}
    Logger(int32_t category, int32_t threshold, std::shared_ptr<FormatState> state)
        : LoggerBase(std::move(state)), category_(category) {
        setThreshold(threshold);
    }

    void write(const std::string& message, int32_t level, const std::error_code& error) override {
        write(message, level, resultCodeFromError(error));
    }

    // The event log's own filter applies, not the threshold.
    void write(const std::string& message, int32_t level, int32_t resultCode) override {
        const bool zeroBytes = message.find('\0') != std::string::npos;
        const std::string escaped =
            zeroBytes ? vorna::platform::zeroBytesEscaped(message) : std::string();
        mQUIL_EVENT_LOG_MESSAGE(category_, std::clamp(level, 0, 4), resultCode, "%s",
                                zeroBytes ? escaped.c_str() : message.c_str());
    }

    std::unique_ptr<LoggerBase> spawnForSession(const std::string& /*session*/) override {
        return std::make_unique<Logger>(category_, threshold(), formatState());
    }

    std::unique_ptr<LoggerBase> spawn(int32_t category) override {
        return std::make_unique<Logger>(category == -1 ? category_ : category);
    }

private:
    int32_t category_;
};

}  // namespace

int32_t resultCodeFromError(const std::error_code& error) {
    static constexpr std::array<std::pair<std::errc, int32_t>, 8> kConditions{{
        {std::errc::invalid_argument, QUIL_ERR_INVALID_ARG},
        {std::errc::timed_out, QUIL_ERR_TIMEOUT},
        {std::errc::not_enough_memory, QUIL_ERR_NO_MEMORY},
        {std::errc::not_supported, QUIL_ERR_NOT_SUPPORTED},
        {std::errc::device_or_resource_busy, QUIL_ERR_BUSY},
        {std::errc::permission_denied, QUIL_ERR_ACCESS_DENIED},
        {std::errc::no_buffer_space, QUIL_ERR_NO_BUFFER},
        {std::errc::no_such_device, QUIL_ERR_NO_DEVICE},
    }};
    for (const auto& [condition, code] : kConditions) {
        if (error == condition) {
            return code;
        }
    }
    return QUIL_ERR_FAILURE;
}

std::unique_ptr<LoggerBase> makeCoreLogger(int32_t category) {
    return std::make_unique<Logger>(category);
}

LoggerBase* newCoreLogger(int32_t category) {
    return makeCoreLogger(category).release();
}

std::unique_ptr<NOPLogger> makeNopLogger() {
    return std::make_unique<NOPLogger>();
}

std::unique_ptr<LoggerBase> NOPLogger::spawnForSession(const std::string&) {
    return makeNopLogger();
}

std::unique_ptr<LoggerBase> NOPLogger::spawn(int32_t) {
    return makeNopLogger();
}

}  // namespace vorna::logging
