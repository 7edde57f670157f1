// Captures the broker library's log lines for one scope (see log_capture.h for what a test can
// ask of them).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "broker/runtime/broker_log.h"
#include "testing/support/log_capture.h"

namespace vorna::testing {

// Installs a capturing log function; the previous function (and, for nested captures, the
// previous capture) comes back when it goes. A line logged on another thread while the capture
// goes is either kept or dropped, never written into a capture that is gone.
class BrokerLogCapture : public LogCapture {
public:
    BrokerLogCapture() : previousFunction_(broker::broker_log_function()) {
        {
            std::lock_guard lock(activeLock());
            previousCapture_ = active();
            active() = this;
        }
        broker::broker_set_log_function(&BrokerLogCapture::sink);
    }
    ~BrokerLogCapture() {
        broker::broker_set_log_function(previousFunction_);
        std::lock_guard lock(activeLock());
        active() = previousCapture_;
    }

    // Runs after each line is kept, on the thread that logged it and outside the capture's
    // locks, so it may log (and run again) itself; empty: nothing runs.
    void set_on_line(std::function<void(const LogLine&)> hook) {
        std::lock_guard lock(activeLock());
        onLine_ = std::move(hook);
    }

private:
    static std::mutex& activeLock() {
        static std::mutex lock;
        return lock;
    }
    static BrokerLogCapture*& active() {
        static BrokerLogCapture* capture = nullptr;
        return capture;
    }

    __attribute__((format(printf, 4, 0))) static int32_t sink(uint64_t module, int32_t level,
                                                              int32_t code, const char* format,
                                                              va_list args) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        LogLine line;
        std::function<void(const LogLine&)> hook;
        {
            std::lock_guard lock(activeLock());
            if (BrokerLogCapture* self = active()) {
                line.module = module;
                line.level = level;
                line.code = code;
                line.format = format != nullptr ? format : "";
                line.text = text;
                self->record(line);
                hook = self->onLine_;
            }
        }
        if (hook) {
            hook(line);
        }
        return 0;
    }

    broker::LogFunction previousFunction_;
    BrokerLogCapture* previousCapture_ = nullptr;
    std::function<void(const LogLine&)> onLine_;  // guarded by activeLock()
};

}  // namespace vorna::testing
