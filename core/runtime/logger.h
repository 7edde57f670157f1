// Logger objects: how the class-based parts of the system log. A component receives its
// logger as a std::unique_ptr and may spawn further loggers for a session or a category.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

namespace vorna::logging {

// Formatting state shared by a logger and the loggers spawned for its sessions.
struct FormatState {
    std::mutex mutex;
    std::ostringstream stream;
};

class BasicLogger {
public:
    virtual ~BasicLogger() = default;
    BasicLogger(const BasicLogger&) = delete;
    BasicLogger& operator=(const BasicLogger&) = delete;

    virtual void write(const std::string& message, int32_t level, const std::error_code& error) = 0;
    virtual void write(const std::string& message, int32_t level, int32_t resultCode) = 0;

    int32_t defaultResultCode() const { return defaultResultCode_; }
    int32_t threshold() const { return threshold_; }
    void setThreshold(int32_t threshold) { threshold_ = threshold; }
    const std::shared_ptr<FormatState>& formatState() const { return formatState_; }

    // Level shortcuts: write with the default result code when the threshold admits the level.
    void critical(const std::string& message) { writeAt(0, message); }
    void error(const std::string& message) { writeAt(1, message); }
    void info(const std::string& message) { writeAt(2, message); }
    void debug(const std::string& message) { writeAt(3, message); }
    void promiscuous(const std::string& message) { writeAt(4, message); }

protected:
    BasicLogger() : formatState_(std::make_shared<FormatState>()) {}
    explicit BasicLogger(std::shared_ptr<FormatState> state) : formatState_(std::move(state)) {}

private:
    void writeAt(int32_t level, const std::string& message) {
        if (threshold_ >= level) {
            write(message, level, defaultResultCode_);
        }
    }

    int32_t defaultResultCode_ = 0;
    int32_t threshold_ = 4;
    std::shared_ptr<FormatState> formatState_;
};

class LoggerBase : public BasicLogger {
public:
    // A logger for the same purpose in another session.
    virtual std::unique_ptr<LoggerBase> spawnForSession(const std::string& session) = 0;
    // A logger for another event-log category; -1 keeps this logger's category.
    virtual std::unique_ptr<LoggerBase> spawn(int32_t category) = 0;

    // Writes the text when the level is within the threshold.
    void log(int32_t level, int32_t resultCode, const char* text) {
        if (level <= threshold()) {
            write(std::string(text != nullptr ? text : ""), level, resultCode);
        }
    }

protected:
    using BasicLogger::BasicLogger;
};

// Discards everything.
class NOPLogger final : public LoggerBase {
public:
    NOPLogger() = default;
    void write(const std::string&, int32_t, const std::error_code&) override {}
    void write(const std::string&, int32_t, int32_t) override {}
    std::unique_ptr<LoggerBase> spawnForSession(const std::string&) override;
    std::unique_ptr<LoggerBase> spawn(int32_t) override;
};

// The core library's logger: writes into the event log in its category.
std::unique_ptr<LoggerBase> makeCoreLogger(int32_t category);
// The same, as a pointer the caller owns.
LoggerBase* newCoreLogger(int32_t category);

std::unique_ptr<NOPLogger> makeNopLogger();

// The core result code for an error code: the first matching condition of a fixed list,
// else -500.
int32_t resultCodeFromError(const std::error_code& error);

}  // namespace vorna::logging
