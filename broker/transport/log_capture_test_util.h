// Test-only: collects the broker log lines, formatted, for assertions.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "broker/runtime/broker_log.h"

namespace vorna::broker::test {

struct LoggedLine {
    int32_t level;
    int32_t code;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        lines().clear();
        broker_set_log_function(&LogCapture::hook);
    }
    ~LogCapture() { lines().clear(); }

    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> all;
        return all;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }
    bool contains(const std::string& text) const {
        for (auto& l : lines())
            if (l.text == text) return true;
        return false;
    }
    bool anyContains(const std::string& fragment) const {
        for (auto& l : lines())
            if (l.text.find(fragment) != std::string::npos) return true;
        return false;
    }

private:
    static int32_t hook(uint64_t, int32_t level, int32_t code, const char* format, va_list args) {
        char buffer[8192];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        lines().push_back({level, code, buffer});
        return 0;
    }
};

}  // namespace vorna::broker::test
