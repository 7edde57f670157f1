// Test equipment for the data manager's connection state machine: a connection on layer a of
// a packet-layer pair, with the test playing the peer on layer b.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/data_manager_testing.h"

namespace vorna::testing {

struct ConnSessionEvent {
    uint32_t event;
    bool has_data;
    uint64_t data;  // the cause or the last ping time
    uint32_t bye_oks_queued;
};

// Connection a runs the state machine on layer a; the test plays the peer on layer b.
class DataManagerConn : public PacketLayerPair {
protected:
    void SetUp() override {
        PacketLayerPair::SetUp();
        vorna_data_conn_hooks hooks{};
        hooks.context = this;
        hooks.close_socket = [](void*) { return int32_t{QUIL_OK}; };
        hooks.pause = [](void* self, uint32_t ms) {
            static_cast<DataManagerConn*>(self)->pauses.push_back(ms);
            quil_rtos_test_clock_advance(ms);
        };
        hooks.perf_counter = [](void* self, int32_t category, int32_t counter, uint64_t value) {
            static_cast<DataManagerConn*>(self)->counters.push_back({category, counter, value});
        };
        ASSERT_EQ(vorna_data_conn_create(&conn, a(), &hooks), QUIL_OK);
        b()->tx[VORNA_DATA_APP_CHANNEL].active = 1;
        b()->rx[VORNA_DATA_APP_CHANNEL].active = 1;
    }
    void TearDown() override {
        vorna_data_conn_destroy(&conn);
        PacketLayerPair::TearDown();
    }

    static void onSession(void* self, uint32_t event, const void* data) {
        auto* test = static_cast<DataManagerConn*>(self);
        ConnSessionEvent seen{event, data != nullptr, 0, test->queuedOf(VORNA_APP_TYPE_BYE_OK)};
        if (data != nullptr) {
            seen.data = event == VORNA_SESSION_CLOSED ? *static_cast<const uint32_t*>(data)
                                                      : *static_cast<const uint64_t*>(data);
        }
        test->events.push_back(seen);
    }

    // Application messages of a type waiting in a's application queue.
    uint32_t queuedOf(uint32_t type) {
        vorna_tx_cb& tx = a()->tx[VORNA_DATA_APP_CHANNEL];
        std::lock_guard lock(tx.app_mutex);
        uint32_t n = 0;
        for (uint32_t i = 0; i < tx.app_count; ++i) {
            if (tx.app_queue[(tx.app_head + i) % VORNA_DATA_APP_QUEUE_DEPTH].type == type) n++;
        }
        return n;
    }

    // Takes what a's state machine queued for the peer, noting the time.
    void takeQueued() {
        vorna_tx_cb& tx = a()->tx[VORNA_DATA_APP_CHANNEL];
        std::lock_guard lock(tx.app_mutex);
        for (; tx.app_count > 0; tx.app_count--) {
            const vorna_app_message& m = tx.app_queue[tx.app_head];
            sent.push_back({quil_rtos_tick_count(), m.type, m.value});
            tx.app_head = (tx.app_head + 1) % VORNA_DATA_APP_QUEUE_DEPTH;
        }
    }

    // Lets the timers run to now and handles what they and the peer posted.
    void settle() {
        ASSERT_TRUE(quil_rtos_timer_test_settle());
        while (vorna_data_conn_poll(&conn, 0) == QUIL_OK) {
        }
        takeQueued();
    }
    void advance(uint32_t ms) {
        quil_rtos_test_clock_advance(ms);
        settle();
    }

    // The peer sends an application packet to a over the link.
    void peerSends(uint32_t type, uint32_t value = 0) {
        ASSERT_EQ(vorna_packet_layer_send_app_packet(b(), VORNA_DATA_APP_CHANNEL, type, value),
                  QUIL_OK);
        vorna_packet_layer_tx_step(b(), 0);
        settle();
    }

    // The application messages of a type that a queued for the peer, as {tick, value}.
    std::vector<std::pair<uint32_t, uint32_t>> sentOf(uint32_t type) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& m : sent) {
            if (m.type == type) out.push_back({m.tick, m.value});
        }
        return out;
    }

    void open(uint8_t version) {
        ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, version), QUIL_OK);
        peerSends(VORNA_APP_TYPE_INVITE_OK);
        ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    }

    vorna_data_conn conn{};
    std::vector<ConnSessionEvent> events;
    std::vector<uint32_t> pauses;
    struct Counter {
        int32_t category, counter;
        uint64_t value;
    };
    std::vector<Counter> counters;
    struct SentMessage {
        uint32_t tick, type, value;
    };
    std::vector<SentMessage> sent;
};

}  // namespace vorna::testing
