// The production library's manager table: the modules of this build bound, and the stand-ins
// of the subsystems not built yet answering the session at once.
#include "core/api/library_managers.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/api/absent_session_managers.h"
#include "core/api/client_callbacks.h"
#include "core/api/client_init_testing.h"
#include "core/api/info_exports.h"
#include "core/api/manager_services.h"
#include "core/api/sdk_client.h"
#include "core/api/session_manager_source.h"
#include "core/api/session_trace_route.h"
#include "core/api/vorna_client.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_stats.h"

namespace {

using namespace vorna::session;

struct AbsentReports {
    std::mutex lock;
    std::vector<uint32_t> flags;

    static void record(void* context, uint32_t flags, void* data) {
        EXPECT_EQ(data, nullptr);
        auto* self = static_cast<AbsentReports*>(context);
        std::lock_guard guard(self->lock);
        self->flags.push_back(flags);
    }
};

struct AbsentManagerCase {
    const char* name;
    std::function<IMediaManager&()> manager;
    AbsentManagerBits bits;  // the session's bits of that manager
};

AbsentUsbManager absentUsb;
AbsentKmpManager absentKmp;
AbsentImagingManager absentImaging;
AbsentAudioManager absentAudio;
AbsentDdcManager absentDdc;
AbsentDesktopManager absentDesktop;
AbsentVchanManager absentVchan;

TEST(AbsentManagers, EachAnswersOpenActivateAndResetAtOnceWithItsOwnBits) {
    const AbsentManagerCase cases[] = {
        {"usb", [] { return std::ref<IMediaManager>(absentUsb); }, {0x2, 0x8, 0x1}},
        {"kmp", [] { return std::ref<IMediaManager>(absentKmp); }, {0x2, 0x10, 0x1}},
        {"imaging", [] { return std::ref<IMediaManager>(absentImaging); }, {0x2, 0x8, 0x1}},
        {"audio", [] { return std::ref<IMediaManager>(absentAudio); }, {0x2, 0x10, 0x1}},
        {"ddc", [] { return std::ref<IMediaManager>(absentDdc); }, {0x2, 0x8, 0x1}},
        {"desktop", [] { return std::ref<IMediaManager>(absentDesktop); }, {0x1, 0x2, 0x4}},
        {"vchan", [] { return std::ref<IMediaManager>(absentVchan); }, {0x2, 0x10, 0x1}},
    };
    for (const AbsentManagerCase& c : cases) {
        SCOPED_TRACE(c.name);
        AbsentReports reports;
        IMediaManager& manager = c.manager();
        EXPECT_EQ(manager.open(&AbsentReports::record, &reports), 0);
        EXPECT_EQ(manager.activate(), 0);
        EXPECT_EQ(manager.reset(), 0);
        EXPECT_EQ(reports.flags, (std::vector<uint32_t>{c.bits.open, c.bits.active, c.bits.reset}));
    }
}

TEST(AbsentManagers, CollaborationIsOpenAndActiveUntilItsResetWhichItReportsClosed) {
    AbsentCollaboration collaboration;
    std::vector<std::pair<uint32_t, bool>> events;  // event, open when reported
    collaboration.open([&](uint32_t event) { events.emplace_back(event, collaboration.isOpen()); });
    collaboration.activate();
    EXPECT_TRUE(collaboration.isActive());
    collaboration.reset();
    EXPECT_FALSE(collaboration.isOpen());
    EXPECT_FALSE(collaboration.isActive());
    EXPECT_EQ(events, (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, true}, {4, false}}));
}

int32_t ignoreKmpEvent(uint32_t, void*, const void*) {
    return 0;
}

// The keyboard/mouse stand-in takes every well-formed registration for the manager's next
// start and refuses the others as the manager would.
TEST(AbsentManagers, TheKeyboardStandInChecksRegistrationsAsTheManagerWould) {
    for (uint32_t kind = 0; kind <= 15; ++kind) {
        EXPECT_EQ(quil_mgmt_kmp_register_callback(kind, &ignoreKmpEvent, nullptr), QUIL_OK) << kind;
    }
    EXPECT_EQ(quil_mgmt_kmp_register_callback(16, &ignoreKmpEvent, nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_kmp_register_callback(3, nullptr, nullptr), QUIL_ERR_NULL_PTR);
    uint32_t caps = 7;
    EXPECT_EQ(get_negotiated_caps(&caps), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(caps, 0u);
}

TEST(LibraryManagerTable, BindsTheModulesOfThisBuildAndAStandInForEveryOtherManager) {
    const SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(dynamic_cast<LibraryInfrastructure*>(table->infrastructure), nullptr);
    EXPECT_NE(dynamic_cast<LibrarySignalling*>(table->signalling), nullptr);
    EXPECT_NE(dynamic_cast<TraceRouteService*>(table->traceRoute), nullptr);
    EXPECT_NE(dynamic_cast<AbsentUsbManager*>(table->usb), nullptr);
    EXPECT_NE(dynamic_cast<AbsentKmpManager*>(table->kmp), nullptr);
    EXPECT_NE(dynamic_cast<AbsentImagingManager*>(table->imaging), nullptr);
    EXPECT_NE(dynamic_cast<AbsentAudioManager*>(table->audio), nullptr);
    EXPECT_NE(dynamic_cast<AbsentDdcManager*>(table->ddc), nullptr);
    EXPECT_NE(dynamic_cast<AbsentDesktopManager*>(table->desktop), nullptr);
    EXPECT_NE(dynamic_cast<AbsentVchanManager*>(table->vchan), nullptr);
    EXPECT_NE(dynamic_cast<LibraryDataTransport*>(table->data), nullptr);
    EXPECT_EQ(vorna::api::librarySessionManagers(), table);  // one table per process
}

TEST(LibraryManagerTable, TheConnectTextsGatewaysAreReadAndNoGatewayLocatesNothing) {
    LibraryInfrastructure infrastructure;
    const SessionGatewayList read = infrastructure.parseGatewayList(
        "<gateways><gateway><hostname>gw</hostname></gateway></gateways>", false);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].grouping, "unassigned");
    EXPECT_EQ(read[0].gateways.at(0).hostname, "gw");
    EXPECT_TRUE(infrastructure.parseGatewayList("<gateways><gateway>", false).empty());
    // A second gateway of the same host is kept only when asked for.
    const std::string twice =
        "<gateways><gateway><hostname>gw</hostname></gateway>"
        "<gateway><hostname>gw</hostname></gateway></gateways>";
    for (const bool keep : {true, false}) {
        const SessionGatewayList both = infrastructure.parseGatewayList(twice, keep);
        ASSERT_EQ(both.size(), 1u) << keep;
        EXPECT_EQ(both[0].gateways.size(), keep ? 2u : 1u);
    }
    EXPECT_FALSE(infrastructure.createTargetLocator({}, {})->run().has_value());
}

}  // namespace

namespace {

// The checks before the control channel is touched.
TEST(ControlChannelCheck, RefusesNullPointersAndEmptyOrOversizedApdusBeforeTouchingTheChannel) {
    uint8_t apdu[4001] = {};
    uint8_t reply[16];
    uint32_t replyLength = 77;
    EXPECT_EQ(vorna_client_control_channel_check(nullptr, 1, reply, sizeof reply, &replyLength, 1),
              -502);
    EXPECT_EQ(vorna_client_control_channel_check(apdu, 1, nullptr, sizeof reply, &replyLength, 1),
              -502);
    EXPECT_EQ(vorna_client_control_channel_check(apdu, 1, reply, sizeof reply, nullptr, 1), -502);
    for (uint32_t length : {0u, 4001u}) {
        replyLength = 77;
        EXPECT_EQ(
            vorna_client_control_channel_check(apdu, length, reply, sizeof reply, &replyLength, 1),
            -501)
            << length;
        EXPECT_EQ(replyLength, 0u);
    }
}

}  // namespace

namespace {

class LibraryStartupWithManagers : public ::testing::Test {
protected:
    void TearDown() override { vorna_client_exit(); }
};

// The application's performance receiver reaches the running data manager once the library
// started; before, no data manager answers.
TEST_F(LibraryStartupWithManagers, ThePerformanceReceiverRegistersWithTheRunningDataManager) {
    auto onPerformance = [](const vorna_client_performance_status*, void*) {};
    EXPECT_EQ(vorna_client_performance_callback_register(onPerformance, nullptr), -503);
    auto params = vorna::api::testing::loggingInitParams(
        "library_managers_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(vorna_client_performance_callback_register(onPerformance, nullptr), 0);
    vorna_client_performance_status status{0, 9, 9, 9};
    EXPECT_EQ(vorna_client_performance_status_get(&status), 0);
    EXPECT_EQ(status.size, 16u);    // the data manager's statistics were read
    EXPECT_EQ(status.overall, 3u);  // and there is no session
    EXPECT_NE(status.latency, 0u);
    EXPECT_NE(status.loss, 0u);

    // While reconnecting the overall answer is no session, the two indicators stay filled.
    vorna::api::SdkVornaClient* client = vorna::api::globalClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(vorna::api::onReconnectionState(client->callbacks, VORNA_CLIENT_RECONNECTING), 0);
    const vorna_client_performance_status before = status;
    status = {0, 9, 9, 9};
    EXPECT_EQ(vorna_client_performance_status_get(&status), 0);
    EXPECT_EQ(status.size, 16u);
    EXPECT_EQ(status.overall, 3u);
    EXPECT_EQ(status.latency, before.latency);
    EXPECT_EQ(status.loss, before.loss);
}

// A threshold crossing the data manager signals reaches the application's receiver as its
// performance record. The statistics thread's pass runs here, on the test's own event.
TEST_F(LibraryStartupWithManagers, AThresholdCrossingReachesTheApplicationsPerformanceReceiver) {
    static std::vector<vorna_client_performance_status> received;
    static void* receivedContext = nullptr;
    received.clear();
    auto onPerformance = [](const vorna_client_performance_status* status, void* context) {
        received.push_back(*status);
        receivedContext = context;
    };
    auto params = vorna::api::testing::loggingInitParams(
        "library_managers_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    int context = 0;
    ASSERT_EQ(vorna_client_performance_callback_register(onPerformance, &context), 0);

    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(vorna_data_stats_stop(layer));
    ASSERT_EQ(quil_rtos_event_create(&layer->api.event, "library_managers_test_stats"), QUIL_OK);
    struct Crossing {
        double loss;
        uint32_t rttMs;
        vorna_client_performance_status expected;
    };
    const Crossing crossings[] = {
        {0.05, 20, {16, VORNA_CLIENT_PERF_POOR, VORNA_CLIENT_PERF_GOOD, VORNA_CLIENT_PERF_POOR}},
        {0.001, 150, {16, VORNA_CLIENT_PERF_POOR, VORNA_CLIENT_PERF_POOR, VORNA_CLIENT_PERF_GOOD}},
        {0.001, 20, {16, VORNA_CLIENT_PERF_GOOD, VORNA_CLIENT_PERF_GOOD, VORNA_CLIENT_PERF_GOOD}},
    };
    for (const Crossing& crossing : crossings) {
        SCOPED_TRACE(crossing.rttMs);
        {
            std::lock_guard lock(layer->bw_mutex);
            layer->api.figures.current_loss_ratio = crossing.loss;
            layer->api.figures.loss_threshold = 0.01;
            layer->api.figures.current_rtt_ms = crossing.rttMs;
            layer->api.figures.rtt_threshold_ms = 100;
        }
        received.clear();
        ASSERT_EQ(quil_rtos_event_set(layer->api.event, 0x2, QUIL_RTOS_EVENT_OR), QUIL_OK);
        ASSERT_EQ(vorna_data_stats_poll(layer, 0), QUIL_OK);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].size, crossing.expected.size);
        EXPECT_EQ(received[0].overall, crossing.expected.overall);
        EXPECT_EQ(received[0].latency, crossing.expected.latency);
        EXPECT_EQ(received[0].loss, crossing.expected.loss);
        EXPECT_EQ(receivedContext, &context);
    }
}

}  // namespace
