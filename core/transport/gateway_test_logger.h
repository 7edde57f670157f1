// A logger for the gateway tests that keeps every line it is given, shared with the loggers
// it spawns (probes log from worker threads).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/runtime/logger.h"

namespace vorna::transport::testing {

struct LoggedLine {
    std::string text;
    int32_t level;
    int32_t code;
};

struct LogBook {
    std::mutex mutex;
    std::vector<LoggedLine> lines;

    std::vector<LoggedLine> copy() {
        std::lock_guard lock(mutex);
        return lines;
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const LoggedLine& l) { return l.text == text; }));
    }
    bool contains(const std::string& text) { return count(text) != 0; }
    // The texts that start with `prefix`, oldest first.
    std::vector<std::string> starting(const std::string& prefix) {
        std::vector<std::string> found;
        for (const LoggedLine& line : copy()) {
            if (line.text.rfind(prefix, 0) == 0) found.push_back(line.text);
        }
        return found;
    }
};

class BookLogger final : public vorna::logging::LoggerBase {
public:
    explicit BookLogger(std::shared_ptr<LogBook> book) : book_(std::move(book)) {}
    void write(const std::string& message, int32_t level, int32_t code) override {
        std::lock_guard lock(book_->mutex);
        book_->lines.push_back({message, level, code});
    }
    void write(const std::string& message, int32_t level, const std::error_code& error) override {
        write(message, level, vorna::logging::resultCodeFromError(error));
    }
    std::unique_ptr<vorna::logging::LoggerBase> spawnForSession(const std::string&) override {
        return std::make_unique<BookLogger>(book_);
    }
    std::unique_ptr<vorna::logging::LoggerBase> spawn(int32_t) override {
        return std::make_unique<BookLogger>(book_);
    }

private:
    std::shared_ptr<LogBook> book_;
};

}  // namespace vorna::transport::testing
