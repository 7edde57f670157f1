// Test equipment for the tests of the process-wide data manager: the runtime, the packet pools
// and the socket layer up, a configuration store in a temporary folder, and a session record the
// test plays the session manager for.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_api.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/data_manager_settings_testing.h"
#include "core/transport/data_manager_stats.h"
#include "core/transport/media_transport_testing.h"
#include "core/transport/sock.h"

namespace vorna::testing {

// Keeps what the first LOST report of a session carried.
struct SessionLoss {
    std::promise<const void*> promise;
    std::atomic<bool> told{false};
    static void onSession(void* self, uint32_t event, const void* data) {
        auto* lost = static_cast<SessionLoss*>(self);
        if (event == VORNA_SESSION_LOST && !lost->told.exchange(true)) {
            lost->promise.set_value(data);
        }
    }
};

// The process-wide data manager on the runtime, a configuration store in a temporary folder
// and a session record the test plays the session manager for.
class DataManagerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_desc_init(&vorna::testing::kMediaTestPools), QUIL_OK);
        ASSERT_EQ(quil_sock_init(), QUIL_OK);
        settings_.emplace(&vsdp_);
    }
    void TearDown() override {
        quil_mgmt_vorna_data_exit();
        settings_.reset();
        quil_sock_exit();
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
    }

    static void onSession(void* promise, uint32_t event, const void*) {
        if (event == VORNA_SESSION_OPEN_TIMEOUT) {
            static_cast<std::promise<void>*>(promise)->set_value();
        }
    }

    // The data manager started, with a connection prepared to the loopback address.
    void startPrepared() {
        ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
        const std::vector<uint8_t> tag(32, 0x5A);
        ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    }

    // The answer a host gives for AES-256-GCM: its own key, salt and SPI, media at `peer`.
    void answerWithAes(const UdpPeer& peer) {
        vsdp_.negotiated.aes256.enabled = 1;
        vsdp_.peer.aes256 = {1, {}, 0x11223344, 0x0ABCDEF0};
        vsdp_.peer.udp_port = peer.port();
    }

    // Opens the prepared connection to a host answering with AES at `peer`, and lets the first
    // INVITE period pass: true when the INVITE reached the peer.
    bool openAndInvite(UdpPeer& peer) {
        answerWithAes(peer);
        if (quil_mgmt_vorna_data_open(&onSession, &gaveUp_) != QUIL_OK ||
            !quil_rtos_test_clock_wait_for_timed_waiters(2, 5000))
            return false;
        quil_rtos_test_clock_advance(VORNA_CONN_INVITE_PERIOD_MS);
        return quil_rtos_timer_test_settle() && !peer.receive().empty();
    }

    // One API statistics sample, a sampling interval after the last, of these counts of the
    // received packets; the round trip stays below its threshold.
    static void sampleApiStats(uint64_t received, uint64_t lost) {
        quil_rtos_test_clock_advance(1000);
        vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
        std::lock_guard lock(layer->bw_mutex);
        layer->rx[8].packets_received = received;
        layer->rx[8].packets_lost = lost;
        layer->bw.last_rtt = 20;
        vorna_data_update_api_stats(layer);
    }

    quil_vsdp_session vsdp_{};
    std::optional<vorna::testing::DataManagerTestSettings> settings_;
    std::promise<void> gaveUp_;  // set when the open gives up, for openAndInvite
};

// A session record that keeps the performance counters the data manager sets, as
// {category, counter, value}.
struct CounterSession {
    CounterSession() {
        quil_mgmt_vorna_data_session session{};
        session.context = &counters;
        session.perf_counter = [](void* out, int32_t category, int32_t counter, uint64_t value) {
            static_cast<std::vector<std::array<uint64_t, 3>>*>(out)->push_back(
                {static_cast<uint64_t>(category), static_cast<uint64_t>(counter), value});
        };
        quil_mgmt_vorna_data_set_session(&session);
    }
    std::vector<std::array<uint64_t, 3>> counters;
};

}  // namespace vorna::testing
