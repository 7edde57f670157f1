// A logger for tests that keeps every line it is given.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/imaging/imaging_log.h"

namespace vorna::imaging::testing {

struct LogLine {
    std::string message;
    int32_t level;
    int32_t resultCode;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << "{\"" << line.message << "\", " << line.level << ", " << line.resultCode << "}";
}

// Lines are shared with the test, which keeps a handle after the logger was handed over.
struct LogRecord {
    std::mutex mutex;
    std::vector<LogLine> lines;

    bool contains(const std::string& message) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LogLine& l) { return l.message == message; });
    }
    const LogLine* find(const std::string& message) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            if (l.message == message) return &l;
        }
        return nullptr;
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class RecordingLogger final : public vorna::logging::LoggerBase {
public:
    explicit RecordingLogger(std::shared_ptr<LogRecord> record) : record_(std::move(record)) {}
    void write(const std::string& message, int32_t level, int32_t resultCode) override {
        std::lock_guard lock(record_->mutex);
        record_->lines.push_back({message, level, resultCode});
    }
    void write(const std::string& message, int32_t level, const std::error_code& error) override {
        write(message, level, vorna::logging::resultCodeFromError(error));
    }
    std::unique_ptr<vorna::logging::LoggerBase> spawnForSession(const std::string&) override {
        return std::make_unique<RecordingLogger>(record_);
    }
    std::unique_ptr<vorna::logging::LoggerBase> spawn(int32_t) override {
        return std::make_unique<RecordingLogger>(record_);
    }

private:
    std::shared_ptr<LogRecord> record_;
};

inline std::unique_ptr<RecordingLogger> makeRecordingLogger(std::shared_ptr<LogRecord> record) {
    return std::make_unique<RecordingLogger>(std::move(record));
}

}  // namespace vorna::imaging::testing
