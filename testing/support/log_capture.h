// The lines a log handed to a test, kept for the test to look at. Safe to fill from any thread:
// the logs deliver from their writer threads and from the threads of the code under test.
// The sources are in event_log_capture.h (the core's event log) and broker_log_capture.h (the
// broker library's log function).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorna::testing {

struct LogLine {
    uint64_t module = 0;   // broker log: the module number
    std::string category;  // event log: the category's name
    int32_t level = 0;
    int32_t code = 0;    // the result code logged with the line
    std::string format;  // broker log: the printf format the text was made from
    std::string text;
};

class LogCapture {
public:
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of every line so far, oldest first.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The texts that hold `needle` (all of them for an empty one), oldest first.
    std::vector<std::string> texts(const std::string& needle = {}) const {
        std::vector<std::string> found;
        for (const LogLine& line : lines()) {
            if (line.text.find(needle) != std::string::npos) found.push_back(line.text);
        }
        return found;
    }
    // Every text, one per line: for a failing expectation to show what was logged.
    std::string allText() const {
        std::string all;
        for (const LogLine& line : lines()) all += line.text + "\n";
        return all;
    }
    // How many lines read exactly `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const LogLine& line : lines()) n += line.text == text ? 1 : 0;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) != 0; }
    bool contains_prefix(const std::string& prefix) const {
        for (const LogLine& line : lines()) {
            if (line.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The first line that reads exactly `text`.
    std::optional<LogLine> find(const std::string& text) const {
        for (const LogLine& line : lines()) {
            if (line.text == text) return line;
        }
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    LogCapture() = default;
    ~LogCapture() = default;

    void record(LogLine line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vorna::testing
