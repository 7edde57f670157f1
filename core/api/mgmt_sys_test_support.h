// What the management system's tests and the tests of the client exports over it share: the
// fake session object the test drives, and the lines a log callback hands over.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/api/session_control_fake.h"
#include "core/runtime/event_log.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"

namespace vorna::api::testing {

// The messages of a log callback, safe to add from the log's writer thread.
class CallbackLog : public vorna::testing::LogCapture {
public:
    CallbackLog() = default;

    void add(const char* message) {
        vorna::testing::LogLine line;
        line.text = message != nullptr ? message : "";
        record(std::move(line));
    }
    // The entry with its category and level.
    void add(const quil_event_log_record& entry) {
        vorna::testing::LogLine line;
        line.category = entry.category_name != nullptr ? entry.category_name : "";
        line.level = entry.level;
        line.code = entry.code;
        line.text = entry.message != nullptr ? entry.message : "";
        record(std::move(line));
    }
    // True once a message reads `text` (within 5 seconds); `beforeEachLook` runs before each look.
    bool waitFor(
        const std::string& text, const std::function<void()>& beforeEachLook = [] {}) {
        return vorna::testing::eventually(
            [&] {
                beforeEachLook();
                return contains(text);
            },
            std::chrono::seconds(5));
    }
};

class FakeSessionTest : public ::testing::Test {
protected:
    // True once the session object has seen `call`.
    bool called(const std::string& call) {
        return vorna::testing::eventually([&] {
            std::lock_guard lock(session_.lock);
            return std::find(session_.calls.begin(), session_.calls.end(), call) !=
                   session_.calls.end();
        });
    }

    FakeSession::Shared session_;
    CallbackLog log_;
};

}  // namespace vorna::api::testing
