// The exports of vorna_client.h in-process, over the real management system and a session
// object the test drives: the fixture the client API tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/api/client_init_testing.h"
#include "core/api/display_buffers.h"
#include "core/api/display_topology_exports.h"
#include "core/api/mgmt_sys_messages.h"
#include "core/api/mgmt_sys_test_support.h"
#include "core/api/sdk_client.h"
#include "core/api/session_control_fake.h"
#include "core/api/soft_cursor.h"
#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/build_info.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

namespace vorna::api::testing {

using vorna::testing::eventually;

struct Report {
    uint32_t state;
    uint32_t cause;
};

class ClientApiTest : public testing::FakeSessionTest {
protected:
    void SetUp() override {
        gSelf = this;
        setMgmtSysFactoryForTesting([this](
                                        const ClientStartup& startup) -> std::unique_ptr<MgmtSys> {
            startup_ = startup;
            if (failStartUp_) throw std::runtime_error("quil_desc_init failed");
            MgmtSysWiring wiring{
                {{"user messages",
                  [](const ClientStartup&) { return registerMgmtSysUserMessages(); }, nullptr,
                  "failed"}},
                [this](const ClientStartup&) { return std::make_unique<FakeSession>(session_); }};
            return std::make_unique<MgmtSysImpl>(startup, std::move(wiring));
        });
    }

    void TearDown() override {
        vorna_client_exit();
        vorna_client_log_exit();
        setMgmtSysFactoryForTesting({});
        gSelf = nullptr;
    }

    static void onLog(const vorna_client_log_record* record, void* context) {
        static_cast<ClientApiTest*>(context)->log_.add(record->message);
    }

    static void onState(uint32_t state, uint32_t cause, uint32_t, void*) {
        std::lock_guard lock(gSelf->lock_);
        gSelf->reports_.push_back({state, cause});
    }

    vorna_client_init_params paramsWithLog() {
        return vorna::api::testing::loggingInitParams("client_api_test", 3, onLog, this);
    }

    void init() {
        auto params = paramsWithLog();
        ASSERT_EQ(vorna_client_init(&params), 0);
        ASSERT_EQ(quil_event_set_category_log_level(0, 4), QUIL_OK);
        vorna_client_connection_state_callback_register(onState, nullptr);
    }

    bool logged(const std::string& text) { return log_.waitFor(text); }

    bool reported(uint32_t state, uint32_t cause) {
        return eventually(
            [&] {
                std::lock_guard lock(lock_);
                for (const auto& r : reports_)
                    if (r.state == state && r.cause == cause) return true;
                return false;
            },
            std::chrono::seconds(5));
    }

    // The management thread has taken the session's ACTIVE in (the application heard of it first).
    bool mgmtActive() {
        auto* mgmt = dynamic_cast<MgmtSysImpl*>(globalClient()->mgmtSys());
        return eventually([&] { return mgmt->state() == SESSION_ACTIVE; });
    }

    // Answers the session's open and activate as a host would, until the application hears
    // it is connected and the management thread has taken the session in.
    void answerUntilConnected() {
        ASSERT_TRUE(called("open"));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
        ASSERT_TRUE(called("activate"));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0);
        ASSERT_TRUE(reported(VORNA_CLIENT_CONNECTED, 0));
        ASSERT_TRUE(mgmtActive());
    }

    void connectV2(const std::string& text) {
        vorna_client_connect_v2(text.data(), text.size(), 0);
    }

    static inline ClientApiTest* gSelf = nullptr;
    vorna::testing::TempFolder folder_{"client_api_test"};
    std::string dir_ = folder_.path().string() + "/";
    ClientStartup startup_;
    bool failStartUp_ = false;
    std::mutex lock_;  // guards reports_
    std::vector<Report> reports_;
};

// What an application that connects again as soon as its session ends gets from that connect
// and from the reports that follow it.
struct ConnectOnTheEnd {
    std::atomic<bool> made{false};
    int32_t result = 1;
    std::mutex lock;  // guards reports
    std::vector<Report> reports;
};

inline void onStateConnectingOnTheEnd(uint32_t state, uint32_t cause, uint32_t, void* userData) {
    auto& connect = *static_cast<ConnectOnTheEnd*>(userData);
    {
        std::lock_guard lock(connect.lock);
        connect.reports.push_back({state, cause});
    }
    if (state != VORNA_CLIENT_UNCONNECTED || connect.made.exchange(true)) return;
    vorna_client_connect_record record{};
    std::strcpy(record.ip_address, "10.0.0.10");
    connect.result = vorna_client_connect(&record, nullptr, nullptr, 0);
}

}  // namespace vorna::api::testing
