#include "client/app/app_logger.h"

#include <atomic>
#include <stdexcept>

#include "core/api/vorna_client_log.h"
#include "platform/control_text.h"

namespace vorna::logging {

BasicLogger::BasicLogger() : state_(std::make_shared<State>()) {}

void BasicLogger::log(int32_t level, int32_t code, const std::string& text) {
    if (admits(level)) write(text, level, code);
}

void BasicLogger::log(int32_t level, const std::error_code& code, const std::string& text) {
    if (admits(level)) write(text + ": " + code.message(), level, code);
}

std::unique_ptr<LoggerBase> NOPLogger::spawnForSession(const std::string&) {
    return std::make_unique<NOPLogger>();
}

std::unique_ptr<LoggerBase> NOPLogger::spawn(int32_t) {
    return std::make_unique<NOPLogger>();
}

}  // namespace vorna::logging

namespace vorna::app {
namespace {

std::atomic<LogWriteFunction> logWriter{nullptr};

int32_t writeToCore(uint32_t category, int32_t level, int32_t code, const char* text) {
    const LogWriteFunction replaced = logWriter.load();
    return replaced != nullptr ? replaced(category, level, code, text)
                               : vorna_client_log(category, level, code, text);
}

void checkLevel(int32_t level) {
    if (level < logging::kCritical || level > logging::kPromiscuous) {
        throw std::invalid_argument("Reached end of level mapping, should not happen!");
    }
}

}  // namespace

void setLogWriteFunction(LogWriteFunction function) {
    logWriter.store(function);
}

void Logger::write(const std::string& message, int32_t level, const std::error_code& code) {
    write(message, level, static_cast<int32_t>(code.value()));
}

void Logger::write(const std::string& message, int32_t level, int32_t code) {
    checkLevel(level);
    const bool zeroBytes = message.find('\0') != std::string::npos;
    const std::string escaped = zeroBytes ? platform::zeroBytesEscaped(message) : std::string();
    const char* text = zeroBytes ? escaped.c_str() : message.c_str();
    static_cast<void>(writeToCore(static_cast<uint32_t>(category_), level, code, text));
}

std::unique_ptr<logging::LoggerBase> Logger::spawnForSession(const std::string&) {
    throw std::logic_error(
        "Spawning a new logger with a different session id is not available on the app logger");
}

std::unique_ptr<logging::LoggerBase> Logger::spawn(int32_t category) {
    if (category == -1) return std::make_unique<Logger>(category_);
    if (category < 0 || category > kLargestCategory) {
        throw std::invalid_argument(
            fmt::format("Entered {} which is greater than the largest available category: {}",
                        category, kLargestCategory));
    }
    return std::make_unique<Logger>(category);
}

int32_t brokerSessionLogIdSink(const char* sessionLogId) {
    return vorna_client_log_set_session_log_id(sessionLogId);
}

}  // namespace vorna::app
