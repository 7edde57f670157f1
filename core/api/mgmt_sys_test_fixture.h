// The management system's test fixture, shared by its test files: the system built over the
// fake session object, its log, and the steps that bring a session up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/mgmt_sys_impl.h"
#include "core/api/mgmt_sys_messages.h"
#include "core/api/mgmt_sys_test_support.h"
#include "core/api/session_control_fake.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"

namespace vorna::api::testing {

inline int32_t registerUserMessages(const ClientStartup&) {
    return registerMgmtSysUserMessages();
}

class MgmtSysTest : public FakeSessionTest {
protected:
    void SetUp() override {
        quil_event_init_params params{};
        params.app_name = "mgmt_sys_test";
        params.callback = [](const quil_event_log_record* record, void* context) {
            static_cast<MgmtSysTest*>(context)->log_.add(*record);
        };
        params.callback_context = this;
        params.reopen = true;
        ASSERT_EQ(quil_event_init(&params), 0);
        ASSERT_EQ(quil_event_set_category_log_level(0, 4), QUIL_OK);
    }

    void TearDown() override {
        destroy();
        quil_rtos_test_clock_reset();
        quil_event_log_exit();
    }

    MgmtSysWiring wiring(std::vector<StartupStep> steps = {
                             {"user messages", registerUserMessages, nullptr, "failed"}}) {
        return MgmtSysWiring{std::move(steps), [this](const ClientStartup&) {
                                 return std::make_unique<FakeSession>(session_);
                             }};
    }

    void start() { mgmt_ = std::make_unique<MgmtSysImpl>(ClientStartup{}, wiring()); }

    // The real-time layer's time monitor may park just as it is told to stop: wake every wait
    // until the shut-down returns.
    static void whileWakingWaits(const std::function<void()>& stop) {
        std::atomic<bool> done{false};
        std::thread stopping([&] {
            stop();
            done = true;
        });
        while (!done) {
            quil_rtos_test_clock_advance(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stopping.join();
    }

    void destroy() {
        if (!mgmt_) return;
        whileWakingWaits([this] { mgmt_.reset(); });
    }

    // The log's writer waits on the layer's clock: with the test clock it needs moving on.
    bool logged(const std::string& text) {
        return log_.waitFor(text, [] {
            if (quil_rtos_test_clock_installed()) quil_rtos_test_clock_advance(5);
        });
    }

    bool inState(int32_t state) {
        return vorna::testing::eventually([&] { return mgmt_->state() == state; });
    }

    int32_t connect(const char* tag = "SCS1tag", const char* port = "4172",
                    BrokerKeyChange* brokerKey = nullptr) {
        SessionConnectRequest request;
        request.address = "10.1.2.3";
        request.portText = port;
        request.sessionTag = tag;
        request.serverName = "desk.example";
        request.brokerKey = brokerKey;
        return mgmt_->quil_mgmt_sys_sess_connect(request);
    }

    // Connects and brings the session to SESSION_ACTIVE.
    void activeSession() {
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(called("open"));
        ASSERT_TRUE(inState(SESSION_LAUNCH));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
        ASSERT_TRUE(inState(SESSION_ACTIVATION));
        ASSERT_TRUE(called("activate"));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0);
        ASSERT_TRUE(inState(SESSION_ACTIVE));
    }

    std::unique_ptr<MgmtSysImpl> mgmt_;
};

}  // namespace vorna::api::testing
