#pragma once
// The client's loggers: a small class tree whose writes end in the core library's event log
// (vorna_client_log), in one of the six application categories.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

namespace vorna::logging {

// Levels of the event log.
enum LogLevel : int32_t { kCritical = 0, kError = 1, kInfo = 2, kDebug = 3, kPromiscuous = 4 };

class BasicLogger {
public:
    BasicLogger();
    virtual ~BasicLogger() = default;
    BasicLogger(const BasicLogger&) = delete;
    BasicLogger& operator=(const BasicLogger&) = delete;

    virtual void write(const std::string& message, int32_t level, const std::error_code& code) = 0;
    virtual void write(const std::string& message, int32_t level, int32_t code) = 0;

    // Each helper writes only when the threshold admits the message's level.
    void log(int32_t level, int32_t code, const std::string& text);
    // The text, ": " and the error category's message for the code.
    void log(int32_t level, const std::error_code& code, const std::string& text);
    void critical(int32_t code, const std::string& text) { log(kCritical, code, text); }
    void error(int32_t code, const std::string& text) { log(kError, code, text); }
    void info(const std::string& text) { log(kInfo, static_cast<int32_t>(code_), text); }
    void debug(const std::string& text) { log(kDebug, static_cast<int32_t>(code_), text); }

    // The same with a "{}" format and its arguments, formatted only when the level is admitted.
    template <typename... Args>
    void log(int32_t level, int32_t code, fmt::format_string<Args...> format, Args&&... args) {
        if (admits(level)) write(fmt::format(format, std::forward<Args>(args)...), level, code);
    }
    template <typename... Args>
    void critical(int32_t code, fmt::format_string<Args...> format, Args&&... args) {
        log(kCritical, code, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(int32_t code, fmt::format_string<Args...> format, Args&&... args) {
        log(kError, code, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log(kInfo, static_cast<int32_t>(code_), format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        log(kDebug, static_cast<int32_t>(code_), format, std::forward<Args>(args)...);
    }

    bool admits(int32_t level) const { return threshold_ >= level; }
    int32_t threshold() const { return threshold_; }
    void setThreshold(int32_t threshold) { threshold_ = threshold; }

private:
    uint32_t code_ = 0;      // written by info and debug
    int32_t threshold_ = 4;  // a message is written when its level is at most this
    struct State {
        std::mutex mutex;
        std::ostringstream stream;
    };
    std::shared_ptr<State> state_;
};

class LoggerBase : public BasicLogger {
public:
    virtual std::unique_ptr<LoggerBase> spawnForSession(const std::string& sessionId) = 0;
    // -1: this logger's category; 0..5 that category; anything else throws.
    virtual std::unique_ptr<LoggerBase> spawn(int32_t category) = 0;
};

// Writes nothing; for code that must be given a logger but has nowhere to log.
class NOPLogger final : public LoggerBase {
public:
    void write(const std::string&, int32_t, const std::error_code&) override {}
    void write(const std::string&, int32_t, int32_t) override {}
    std::unique_ptr<LoggerBase> spawnForSession(const std::string&) override;
    std::unique_ptr<LoggerBase> spawn(int32_t) override;
};

}  // namespace vorna::logging

namespace vorna::app {

// Application log categories (the core maps them to CLIENT, APP_VIDEO ... BROKER).
enum LogCategory : int32_t {
    kCategoryClient = 0,
    kCategoryVideo = 1,
    kCategoryAudio = 2,
    kCategoryUsb = 3,
    kCategoryKbMouse = 4,
    kCategoryBroker = 5,
};
inline constexpr int32_t kLargestCategory = kCategoryBroker;

// Where every application logger's writes go: vorna_client_log unless a test replaced it.
using LogWriteFunction = int32_t (*)(uint32_t category, int32_t level, int32_t code,
                                     const char* text);
void setLogWriteFunction(LogWriteFunction function);  // null restores vorna_client_log

class Logger final : public logging::LoggerBase {
public:
    Logger() : Logger(kCategoryClient) {}
    // The category is not checked: one the core does not know makes every write a no-op there.
    explicit Logger(int32_t category) : category_(category) {}

    // A level outside 0..4 throws std::invalid_argument.
    void write(const std::string& message, int32_t level, const std::error_code& code) override;
    void write(const std::string& message, int32_t level, int32_t code) override;
    // Always throws std::logic_error: the application logger has no sessions.
    std::unique_ptr<logging::LoggerBase> spawnForSession(const std::string& sessionId) override;
    std::unique_ptr<logging::LoggerBase> spawn(int32_t category) override;

    int32_t category() const { return category_; }

private:
    int32_t category_;
};

// Hands the broker library's chosen session log id to the core's event log.
int32_t brokerSessionLogIdSink(const char* sessionLogId);

}  // namespace vorna::app
