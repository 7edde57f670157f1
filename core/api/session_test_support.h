// A session state machine over the scriptable manager fakes, with the event log collected
// and the real-time layer on the test clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/mgmt_sess.h"
#include "core/api/mgmt_stat.h"
#include "core/api/pri.h"
#include "core/api/session_pri.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/rtos_clock.h"
#include "testing/fakes/session_managers_fake.h"
#include "testing/support/eventually.h"

namespace session_testing {

using vorna::session::MgmtSess;
using vorna::session::SessionState;

struct Report {
    uint32_t mask;
    uint32_t value;
    bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << "{mask " << report.mask << ", value " << report.value << "}";
}

// What the locator answers for a session through a gateway: a target with its endpoint, on
// the port text `port`.
inline vorna::session::TargetLocatorResult gatewayTarget(const std::string& port) {
    vorna::session::TargetLocatorResult target;
    target.endpointAddress = "198.51.100.7";
    target.fqdn = "host.example";
    target.port = port;
    target.region = "eu-west";
    target.connectionType = 1;
    target.sessionTag = "tag-from-gateway";
    target.hasEndpointInfo = true;
    return target;
}

class SessionTest : public mgmt_env_testing::EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        quil_mgmt_stat_reset_for_test();
        quil_pri_deinit();
        ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
        withPri([](quil_pri_ctxt& ctxt) {
            ctxt.aes_gcm_128_enabled = 1;
            ctxt.aes_gcm_256_enabled = 1;
        });
        negotiate({true, true, true, true, true, true, true});
    }

    void TearDown() override {
        session_.reset();
        quil_pri_deinit();
        EnvTest::TearDown();
    }

    // Runs `access` on the PRI context under its lock.
    template <typename Access>
    static void withPri(Access&& access) {
        quil_pri_ctxt_lock();
        access(*quil_pri_ctxt_get());
        quil_pri_ctxt_unlock();
    }

    // What the signalling layer negotiated: usb, kmp, img, hda, ddc, collaboration, vchan.
    static void negotiate(vorna::session::NegotiatedMedia media) {
        withPri([&](quil_pri_ctxt& ctxt) {
            auto pair = [](bool on) {
                return quil_pri_media_pair{on ? uint8_t{1} : uint8_t{0},
                                           on ? uint8_t{1} : uint8_t{0}};
            };
            ctxt.session_desc.usb = pair(media.usb);
            ctxt.session_desc.kmp = pair(media.kmp);
            ctxt.session_desc.imaging = pair(media.img);
            ctxt.session_desc.audio = pair(media.hda);
            ctxt.session_desc.ddc = pair(media.ddc);
            ctxt.session_desc.collab = pair(media.collaboration);
            ctxt.session_desc.vchan = pair(media.vchan);
        });
    }

    static void offerResume(uint32_t timeoutSeconds) {
        withPri([&](quil_pri_ctxt& ctxt) {
            ctxt.session_desc.resume_negotiated = 1;
            ctxt.session_desc.resume_timeout_s = timeoutSeconds;
            ctxt.session_desc.resume_data_present = 1;
            for (uint8_t i = 0; i < 32; ++i)
                ctxt.session_desc.resume_data[i] = static_cast<uint8_t>(i + 1);
        });
    }

    MgmtSess& make() {
        session_ = std::make_unique<MgmtSess>(fakes_.table(), "/plugins",
                                              vorna::session::AudioStartup{1, 2, 3});
        session_->setReconnectingCallback([this](uint32_t state) {
            std::lock_guard<std::mutex> lock(reportLock_);
            reconnectStates_.push_back(state);
        });
        return *session_;
    }

    int32_t open() {
        return session_->open([this](uint32_t mask, uint32_t* value) {
            std::lock_guard<std::mutex> lock(reportLock_);
            reports_.push_back({mask, value != nullptr ? *value : 0xFFFFFFFFu});
        });
    }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(reportLock_);
        return reports_;
    }

    std::vector<uint32_t> reconnectStates() {
        std::lock_guard<std::mutex> lock(reportLock_);
        return reconnectStates_;
    }

    bool waitReports(size_t count) {
        return vorna::testing::eventually([&] { return reports().size() >= count; });
    }

    bool waitState(SessionState state) {
        return vorna::testing::eventually([&] { return session_->state() == state; });
    }

    // Waits until the session is idle: every timer due by now has run and the session
    // thread has handled every event. Without a session there is nothing to wait for: the
    // fakes run no thread of their own and answer on their caller's.
    void settle() {
        if (session_) {
            ASSERT_TRUE(session_->testSettle());
        }
    }

    // Moves the test clock by ms once the session is idle, then waits until it is idle again,
    // so every step is seen by the session's timers however the machine schedules threads.
    void advanceClock(uint32_t ms) {
        settle();
        quil_rtos_test_clock_advance(ms);
        settle();
    }

    // Direct session up to OPEN.ACTIVE.
    void bringUpActive() {
        MgmtSess& session = session_ ? *session_ : make();
        ASSERT_EQ(session.preconnect("192.0.2.10", 4172, "tzk9"), 0);
        ASSERT_EQ(open(), 0);
        ASSERT_TRUE(waitReports(1));
        ASSERT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
        ASSERT_EQ(session.activate(), 0);
        ASSERT_TRUE(waitReports(2));
        ASSERT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
        settle();  // the ACTIVE report comes before the rest of its handling step
    }

    bool loggedContaining(const std::string& needle) {
        for (const auto& line : lines()) {
            if (line.message.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    vorna::testing::FakeSessionManagers fakes_;
    std::unique_ptr<MgmtSess> session_;
    std::mutex reportLock_;
    std::vector<Report> reports_;
    std::vector<uint32_t> reconnectStates_;
};

}  // namespace session_testing
