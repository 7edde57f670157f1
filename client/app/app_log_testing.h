#pragma once
// Test equipment: the application loggers' writes collected in memory instead of going to the
// core's event log, for as long as the capture lives (one at a time).

#include <mutex>
#include <string>
#include <vector>

#include "client/app/app_logger.h"

namespace vorna::app::testing {

struct AppLogLine {
    uint32_t category;
    int32_t level;
    int32_t code;
    std::string text;
};

class AppLogCapture {
public:
    AppLogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        setLogWriteFunction(&AppLogCapture::keep);
    }
    ~AppLogCapture() { setLogWriteFunction(nullptr); }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    std::vector<AppLogLine> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const AppLogLine& line : all()) out.push_back(line.text);
        return out;
    }

private:
    static int32_t keep(uint32_t category, int32_t level, int32_t code, const char* text) {
        std::lock_guard lock(mutex());
        lines().push_back({category, level, code, text});
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<AppLogLine>& lines() {
        static std::vector<AppLogLine> kept;
        return kept;
    }
};

}  // namespace vorna::app::testing
