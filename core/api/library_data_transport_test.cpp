// The library's data transport binds the session's teardown to the running data manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/api/client_init_testing.h"
#include "core/api/library_managers.h"
#include "core/api/library_session_description.h"
#include "core/api/mgmt_stat.h"
#include "core/api/pri.h"
#include "core/api/session_manager_source.h"
#include "core/api/vorna_client.h"
#include "core/runtime/quil_result.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_api.h"

namespace {

class LibraryDataTransportTeardown : public ::testing::Test {
protected:
    void TearDown() override { vorna_client_exit(); }
};

// The session's first teardown state reaches the data manager through the library's table:
// from then on the application's statistics callback is suppressed.
TEST_F(LibraryDataTransportTeardown, TeardownSuppressesTheDataManagersStatisticsCallback) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const vorna::session::SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_NE(layer, nullptr) << "the library runs the data manager";
    EXPECT_EQ(layer->api.suppressed.load(), 0);
    table->data->setSessionTeardown();
    EXPECT_EQ(layer->api.suppressed.load(), 1);
}

template <typename T, size_t N>
bool allZero(const T (&values)[N]) {
    return std::all_of(values, values + N, [](T value) { return value == 0; });
}

// The session description record outlives the library: the last session's keys go when the
// session's managers stop.
TEST_F(LibraryDataTransportTeardown, ExitWipesTheLastSessionsKeysFromTheSessionDescription) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = *vorna::api::librarySessionDescription();
    auto* hook = description.set_external_aes_spi;
    description.broker_key_present = 1;  // an offer whose answer never came
    std::memset(description.broker_key, 0x42, sizeof description.broker_key);
    std::memset(description.local.aes256.key, 0x43, sizeof description.local.aes256.key);
    std::memset(description.local.offer_pad, 0x44, sizeof description.local.offer_pad);
    std::memset(description.peer.aes128.key, 0x45, sizeof description.peer.aes128.key);
    std::memset(description.negotiated.aes256.key, 0x46, sizeof description.negotiated.aes256.key);
    quil_pri_ctxt_unlock();

    vorna_client_exit();
    EXPECT_EQ(description.broker_key_present, 0);
    EXPECT_TRUE(allZero(description.broker_key));
    EXPECT_TRUE(allZero(description.local.aes256.key));
    EXPECT_TRUE(allZero(description.local.offer_pad));
    EXPECT_TRUE(allZero(description.peer.aes128.key));
    EXPECT_TRUE(allZero(description.negotiated.aes256.key));
    EXPECT_EQ(description.set_external_aes_spi, hook);  // the next session's offer still uses it
}

// The session tag signs the hello and carries the key-scrambling pads, and the subsession tag
// resumes the session: like the keys, neither may stay in the record once the library stopped.
TEST_F(LibraryDataTransportTeardown, ExitWipesTheSessionTagsFromTheSessionDescription) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = *vorna::api::librarySessionDescription();
    std::memset(description.ssig_tag, 'T', sizeof description.ssig_tag - 1);
    std::memset(description.session_tag, 'S', sizeof description.session_tag - 1);
    description.local.stag_present = 1;
    std::memset(description.local.stag, 0x49, sizeof description.local.stag);
    quil_pri_ctxt_unlock();

    vorna_client_exit();
    EXPECT_TRUE(allZero(description.ssig_tag));
    EXPECT_TRUE(allZero(description.session_tag));
    EXPECT_EQ(description.local.stag_present, 0);
    EXPECT_TRUE(allZero(description.local.stag));
}

// The session stops the data transport before the signalling channel, whose thread may still
// write an offer from the record's keys, or take in an answer, meanwhile: the data transport's
// exit leaves the keys to it (wiping them under that thread was a data race), and they go
// when the channel stops.
TEST_F(LibraryDataTransportTeardown, SignallingExitWipesKeysAnAnswerLeftAfterTheDataTransport) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const vorna::session::SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = *vorna::api::librarySessionDescription();
    std::memset(description.local.aes256.key, 0x43, sizeof description.local.aes256.key);
    quil_pri_ctxt_unlock();
    table->data->exit();  // first in the stop order
    quil_pri_ctxt_lock();
    EXPECT_EQ(description.local.aes256.key[0], 0x43) << "wiped while the signalling still runs";
    std::memset(description.peer.aes256.key, 0x47, sizeof description.peer.aes256.key);
    std::memset(description.negotiated.aes128.key, 0x48, sizeof description.negotiated.aes128.key);
    quil_pri_ctxt_unlock();

    table->signalling->exit();
    EXPECT_TRUE(allZero(description.local.aes256.key));
    EXPECT_TRUE(allZero(description.peer.aes256.key));
    EXPECT_TRUE(allZero(description.negotiated.aes128.key));
}

// The session's totals come field by field from the data manager's: the losses it counted
// on receipt and those the peer reported are two figures the summary keeps apart.
TEST_F(LibraryDataTransportTeardown, TheSessionTotalsComeFieldByFieldFromTheDataManager) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const vorna::session::SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    vorna_data_totals record{};
    record.packets_sent = 11;
    record.peer_reported_lost = 12;
    record.bytes_sent = 13;
    record.packets_received = 14;
    record.packets_lost = 15;
    record.bytes_received = 16;
    ASSERT_EQ(quil_mgmt_vorna_data_set_totals(&record), QUIL_OK);

    vorna::session::DataSessionTotals totals;
    ASSERT_EQ(table->data->getTotals(&totals), QUIL_OK);
    EXPECT_EQ(totals.packetsSent, 11u);
    EXPECT_EQ(totals.packetsLostTx, 12u);
    EXPECT_EQ(totals.bytesSent, 13u);
    EXPECT_EQ(totals.packetsReceived, 14u);
    EXPECT_EQ(totals.packetsLostRx, 15u);
    EXPECT_EQ(totals.bytesReceived, 16u);
}

// The session registers one counter callback twice, by kind: the packets received and the
// packets lost each reach it with their own figure and kind.
TEST_F(LibraryDataTransportTeardown, ThePacketCountersReachTheCallbackOfTheirKind) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const vorna::session::SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    static std::vector<std::pair<uint32_t, uint32_t>> received, lost;  // {kind, value}
    received.clear();
    lost.clear();
    table->data->registerPacketLossCallback(
        [](uint32_t value, uint32_t kind) {
            received.push_back({kind, value});
            return true;
        },
        QUIL_MGMT_STAT_PACKETS_RECEIVED);
    table->data->registerPacketLossCallback(
        [](uint32_t value, uint32_t kind) {
            lost.push_back({kind, value});
            return true;
        },
        QUIL_MGMT_STAT_PACKETS_LOST);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_NE(layer, nullptr);
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->rx[8].packets_received = 500;
        layer->rx[8].packets_lost = 5;
        layer->api.sampling_interval_ms = 0;  // every update samples
        vorna_data_update_api_stats(layer);
    }
    EXPECT_EQ(received,
              (std::vector<std::pair<uint32_t, uint32_t>>{{QUIL_MGMT_STAT_PACKETS_RECEIVED, 500}}));
    EXPECT_EQ(lost, (std::vector<std::pair<uint32_t, uint32_t>>{{QUIL_MGMT_STAT_PACKETS_LOST, 5}}));
    table->data->registerPacketLossCallback(nullptr, QUIL_MGMT_STAT_PACKETS_RECEIVED);
    table->data->registerPacketLossCallback(nullptr, QUIL_MGMT_STAT_PACKETS_LOST);
}

}  // namespace
