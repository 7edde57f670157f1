// Test helper: opens the event log with a callback and keeps every entry it delivers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"

class LogCapture {
public:
    // Entries of `category` are kept down to the promiscuous level.
    explicit LogCapture(int32_t category) {
        quil_event_init_params params{};
        params.app_name = "capture";
        params.callback = [](const quil_event_log_record* record, void* context) {
            auto* self = static_cast<LogCapture*>(context);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.emplace_back(record->message);
        };
        params.callback_context = this;
        params.reopen = true;
        EXPECT_EQ(quil_event_init(&params), QUIL_OK);
        EXPECT_EQ(quil_event_set_category_log_level(static_cast<uint32_t>(category),
                                                    QUIL_EVENT_LEVEL_PROMISCUOUS),
                  QUIL_OK);
    }
    ~LogCapture() { quil_event_log_exit(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Closes the log (so every entry is delivered) and returns the messages holding `needle`.
    std::vector<std::string> closeAndFind(const std::string& needle) {
        quil_event_log_exit();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& message : messages_) {
            if (message.find(needle) != std::string::npos) found.push_back(message);
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};
