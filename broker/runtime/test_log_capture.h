// Captures the broker library's log lines for the tests of this folder.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "broker/runtime/broker_log.h"

namespace vorna::broker::testing {

struct LogLine {
    uint64_t module;
    int32_t level;
    int32_t resultCode;
    std::string format;
    std::string text;
};

// Installs a capturing log function for one scope; the previous function comes back after.
class LogCapture {
public:
    LogCapture() : previous_(broker_log_function()) {
        lines().clear();
        broker_set_log_function(&LogCapture::record);
    }
    ~LogCapture() { broker_set_log_function(previous_); }

    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> captured;
        return captured;
    }

    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    __attribute__((format(printf, 4, 0))) static int32_t record(uint64_t module, int32_t level,
                                                                int32_t resultCode,
                                                                const char* format, va_list args) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        lines().push_back({module, level, resultCode, format, text});
        return 0;
    }

    LogFunction previous_;
};

}  // namespace vorna::broker::testing
