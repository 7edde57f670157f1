#include "core/api/client_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/mgmt_sess.h"
#include "core/api/pointer_adapters.h"

namespace vorna::api {
namespace {

struct CallbackReport {
    uint32_t state;
    uint32_t cause;
    uint32_t reserved;
    void* userData;
    bool legacy;
};

std::vector<CallbackReport> gReports;
std::vector<uint32_t> gStandby;
std::vector<vorna_client_performance_status> gPerformance;

void connectionStateCallback(uint32_t state, uint32_t cause, uint32_t reserved, void* userData) {
    gReports.push_back({state, cause, reserved, userData, false});
}
void legacyCallback(uint32_t state, uint32_t cause, void* userData) {
    gReports.push_back({state, cause, 0, userData, true});
}
void standbyCallback(uint32_t mask, void*) {
    gStandby.push_back(mask);
}
void performanceCallback(const vorna_client_performance_status* status, void*) {
    gPerformance.push_back(*status);
}

class ClientCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        gReports.clear();
        gStandby.clear();
        gPerformance.clear();
    }
    ClientCallbacks callbacks;
    int userData = 0;
};

TEST_F(ClientCallbacksTest, ConnectionStateCallbackWinsOverTheLegacyOneWithReservedZero) {
    callbacks.connection.store({connectionStateCallback, legacyCallback, &userData});
    callbacks.state.store(VORNA_CLIENT_CONNECTED);
    notifyConnectionState(callbacks, 0x403);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_FALSE(gReports[0].legacy);
    EXPECT_EQ(gReports[0].state, 1u);
    EXPECT_EQ(gReports[0].cause, 0x403u);
    EXPECT_EQ(gReports[0].reserved, 0u);
    EXPECT_EQ(gReports[0].userData, &userData);

    callbacks.connection.update([](ConnectionRegistration& c) { c.callback = nullptr; });
    notifyConnectionState(callbacks, 7);
    ASSERT_EQ(gReports.size(), 2u);
    EXPECT_TRUE(gReports[1].legacy);
    callbacks.connection.update([](ConnectionRegistration& c) { c.legacy = nullptr; });
    notifyConnectionState(callbacks, 7);  // nobody to tell
    EXPECT_EQ(gReports.size(), 2u);
}

TEST_F(ClientCallbacksTest, SessionEventsTable) {
    struct Case {
        uint32_t startState;
        uint32_t events;
        uint32_t value;
        uint32_t endState;
        std::vector<uint32_t> reportedStates;
        size_t standbyCalls;
    };
    const Case cases[] = {
        {0, QUIL_MGMT_SYS_SESS_EVENT_OPEN | QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0, 0, {}, 0},
        {0, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0, 1, {1}, 0},
        {1, QUIL_MGMT_SYS_SESS_EVENT_LOST, 1027, 0, {0}, 0},
        {1, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 5, 0, {0}, 0},
        {1, QUIL_MGMT_SYS_SESS_EVENT_RESET, 5, 0, {0}, 0},
        {0, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 5, 0, {0}, 0},
        {1, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, 5, 0, {0}, 0},
        {1,
         QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED | QUIL_MGMT_SYS_SESS_EVENT_LOST,
         7,
         1,
         {},
         1},
        {3, 0x4000, 9, 3, {3}, 0},  // no state bit: state 3 is reported again
        {2, 0x4000, 9, 2, {}, 0},   // ... state 2 is not
    };
    callbacks.connection.store({connectionStateCallback, nullptr, nullptr});
    callbacks.standby.store({standbyCallback, nullptr});
    for (const Case& c : cases) {
        SetUp();
        callbacks.state.store(c.startState);
        onSessionStatus(callbacks, c.events, &c.value);
        EXPECT_EQ(callbacks.state.load(), c.endState) << std::hex << c.events;
        ASSERT_EQ(gReports.size(), c.reportedStates.size()) << std::hex << c.events;
        for (size_t i = 0; i < gReports.size(); ++i)
            EXPECT_EQ(gReports[i].state, c.reportedStates[i]);
        ASSERT_EQ(gStandby.size(), c.standbyCalls);
        if (c.standbyCalls != 0) {
            EXPECT_EQ(gStandby[0], c.value & 3u);
        }
    }
}

TEST_F(ClientCallbacksTest, LostReportsItsCauseAndNullValueReadsZero) {
    callbacks.connection.store({connectionStateCallback, nullptr, nullptr});
    callbacks.state.store(VORNA_CLIENT_CONNECTED);
    const uint32_t cause = 1027;
    onSessionStatus(callbacks, QUIL_MGMT_SYS_SESS_EVENT_LOST, &cause);
    onSessionStatus(callbacks, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, nullptr);
    ASSERT_EQ(gReports.size(), 2u);
    EXPECT_EQ(gReports[0].cause, 1027u);
    EXPECT_EQ(gReports[1].cause, 0u);
}

// The pointer the host hid in relative mouse mode, and its last location, are the ended
// session's: the next session's first shape or visibility must not put them back, as none is
// put back in a first session. A report that leaves the session up keeps them.
TEST_F(ClientCallbacksTest, TheEndOfTheSessionForgetsThePointerTheHostHid) {
    struct Case {
        uint32_t events;
        bool forgotten;
    };
    const Case cases[] = {
        {QUIL_MGMT_SYS_SESS_EVENT_LOST, true},
        {QUIL_MGMT_SYS_SESS_EVENT_CLOSED, true},
        {QUIL_MGMT_SYS_SESS_EVENT_RESET, true},
        {QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, true},
        {QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, false},
        {QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, false},
    };
    for (const Case& c : cases) {
        callbacks.state.store(VORNA_CLIENT_CONNECTED);
        const int32_t location[2] = {120, 45};
        for (const auto& [kind, adapter] : pointerAdapters()) {
            if (kind == QUIL_MGMT_KMP_CB_POINTER_LOCATION) (void)adapter(kind, nullptr, location);
        }
        saveHiddenPointer({120, 45, 1});
        const uint32_t cause = 768;
        onSessionStatus(callbacks, c.events, &cause);
        EXPECT_EQ(hasHiddenPointer(), !c.forgotten) << std::hex << c.events;
        EXPECT_EQ(savedPointerLocation().x, c.forgotten ? 0 : 120) << std::hex << c.events;
        EXPECT_EQ(savedPointerLocation().y, c.forgotten ? 0 : 45) << std::hex << c.events;
        clearPointerState();
    }
}

TEST_F(ClientCallbacksTest, ReconnectionStates) {
    callbacks.connection.store({connectionStateCallback, nullptr, nullptr});
    callbacks.performance.store({performanceCallback, nullptr});
    callbacks.state.store(VORNA_CLIENT_CONNECTED);
    EXPECT_EQ(onReconnectionState(callbacks, 3), 0);
    ASSERT_EQ(gPerformance.size(), 1u);
    EXPECT_EQ(gPerformance[0].size, 0u);
    EXPECT_EQ(gPerformance[0].overall, 3u);
    EXPECT_EQ(gPerformance[0].latency, 3u);
    EXPECT_EQ(gPerformance[0].loss, 3u);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].state, 3u);
    EXPECT_EQ(gReports[0].cause, 0u);

    // Not connected now: no performance report.
    EXPECT_EQ(onReconnectionState(callbacks, 1), 0);
    EXPECT_EQ(gPerformance.size(), 1u);
    EXPECT_EQ(callbacks.state.load(), 1u);

    // Connected: the transport is not running, so the status says no statistics.
    EXPECT_EQ(onReconnectionState(callbacks, 0), 0);
    ASSERT_EQ(gPerformance.size(), 2u);
    EXPECT_EQ(gPerformance[1].size, 0u);

    callbacks.state.store(VORNA_CLIENT_CONNECTED);
    gReports.clear();
    EXPECT_EQ(onReconnectionState(callbacks, 7), -500);
    EXPECT_EQ(callbacks.state.load(), 0u);
    EXPECT_TRUE(gReports.empty());
}

TEST_F(ClientCallbacksTest, PerformanceIndicatorsFromStatistics) {
    const auto good = performanceFromStatistics({0.001, 0.01, 20, 100});
    EXPECT_EQ(good.size, 16u);
    EXPECT_EQ(good.overall, 1u);
    EXPECT_EQ(good.latency, 1u);
    EXPECT_EQ(good.loss, 1u);
    const auto lossy = performanceFromStatistics({0.01, 0.01, 20, 100});  // not above: poor
    EXPECT_EQ(lossy.loss, 2u);
    EXPECT_EQ(lossy.overall, 2u);
    EXPECT_EQ(lossy.latency, 1u);
    const auto slow = performanceFromStatistics({0, 0.01, 100, 100});
    EXPECT_EQ(slow.latency, 2u);
    EXPECT_EQ(slow.overall, 2u);
}

// Each statistics reading reaches the registered performance callback as its record, with the
// user data given at registration; without a registration nothing is called.
TEST_F(ClientCallbacksTest, StatisticsReadingsReachThePerformanceCallback) {
    onApiStatistics(callbacks, {0.02, 0.01, 20, 100});
    EXPECT_TRUE(gPerformance.empty());
    void* seen = nullptr;
    callbacks.performance.store({[](const vorna_client_performance_status* status, void* data) {
                                     gPerformance.push_back(*status);
                                     *static_cast<void**>(data) = data;
                                 },
                                 &seen});
    onApiStatistics(callbacks, {0.02, 0.01, 20, 100});
    onApiStatistics(callbacks, {0.001, 0.01, 150, 100});
    ASSERT_EQ(gPerformance.size(), 2u);
    EXPECT_EQ(seen, &seen);
    EXPECT_EQ(gPerformance[0].size, 16u);
    EXPECT_EQ(gPerformance[0].loss, 2u);
    EXPECT_EQ(gPerformance[0].latency, 1u);
    EXPECT_EQ(gPerformance[1].loss, 1u);
    EXPECT_EQ(gPerformance[1].latency, 2u);
    EXPECT_EQ(gPerformance[1].overall, 2u);
}

vorna_client_keyboard_state gKeyboardState;
uint32_t gActive = 99;
void keyboardStateCallback(const vorna_client_keyboard_state* state, void*) {
    gKeyboardState = *state;
}
void keyboardActiveCallback(uint32_t active, void*) {
    gActive = active;
}

TEST_F(ClientCallbacksTest, KeyboardAdapters) {
    callbacks.keyboardState.exchange(keyboardStateCallback);
    callbacks.keyboardActive.exchange(keyboardActiveCallback);
    const uint8_t active = 5;
    EXPECT_EQ(onKeyboardActive(callbacks, 8, nullptr, &active), -501);
    EXPECT_EQ(onKeyboardActive(callbacks, 13, nullptr, nullptr), -502);
    EXPECT_EQ(onKeyboardActive(callbacks, 13, nullptr, &active), 0);
    EXPECT_EQ(gActive, 1u);

    const quil_kmp_keyboard_state_event event{1, 33, 500, 1, 0xFF};
    EXPECT_EQ(onKeyboardState(callbacks, 13, nullptr, &event), -501);
    EXPECT_EQ(onKeyboardState(callbacks, 8, nullptr, nullptr), -502);
    EXPECT_EQ(onKeyboardState(callbacks, 8, nullptr, &event), 0);
    EXPECT_EQ(gKeyboardState.has_lock_keys, 1);
    EXPECT_EQ(gKeyboardState.lock_keys, 0x0F);
    EXPECT_EQ(gKeyboardState.has_auto_repeat, 1);
    EXPECT_EQ(gKeyboardState.repeat_interval_ms, 33);
    EXPECT_EQ(gKeyboardState.repeat_delay_ms, 500);
}

TEST(ClientLogRecordTest, LevelsAndTime) {
    quil_event_log_record record{123456789, "CLIENT", 0, -7, "id", "text"};
    const uint32_t expected[] = {0, 1, 2, 3, 4, 0, 0};
    for (int32_t level = 0; level <= 6; ++level) {
        record.level = level;
        EXPECT_EQ(applicationLogRecord(record).level, expected[level]) << level;
    }
    const auto converted = applicationLogRecord(record);
    EXPECT_EQ(converted.time_ms, 12345);
    EXPECT_EQ(converted.code, -7);
    EXPECT_STREQ(converted.category, "CLIENT");
    EXPECT_STREQ(converted.session_log_id, "id");
    EXPECT_STREQ(converted.message, "text");
}

// The record's milliseconds come from the 100-ns stamp truncated toward zero, in 64 bits all
// the way: before 1970, at 2^31 seconds and at the end of year 9999.
TEST(ClientLogRecordTest, TimeInMillisecondsAtTheCalendarsEdges) {
    const struct {
        int64_t ticks;
        int64_t milliseconds;
    } cases[] = {
        {-15000, -1},
        {-5000, 0},
        {-9999, 0},
        {21474836480000000, 2147483648000},
        {2534023007999999999, 253402300799999},
        {INT64_MAX, INT64_MAX / 10000},
        {INT64_MIN, INT64_MIN / 10000},
    };
    for (const auto& c : cases) {
        const quil_event_log_record record{c.ticks, "CLIENT", 2, 0, "id", "text"};
        EXPECT_EQ(applicationLogRecord(record).time_ms, c.milliseconds) << c.ticks;
    }
}

vorna_client_usb_device gDevice;
int gDeviceCalls = 0;
void usbCallback(const vorna_client_usb_device* device, void*) {
    gDevice = *device;
    ++gDeviceCalls;
}

TEST_F(ClientCallbacksTest, UsbDeviceStatus) {
    const std::pair<uint32_t, int32_t> codes[] = {
        {4, 0},  {6, 0},  {5, 1},   {11, 2}, {8, 3},  {3, 4},   {13, 4},
        {14, 4}, {17, 4}, {1, 5},   {2, 5},  {9, 5},  {10, 5},  {15, 5},
        {16, 5}, {19, 5}, {200, 5}, {0, 6},  {7, -1}, {12, -1}, {18, -1}};
    for (const auto& [status, code] : codes) EXPECT_EQ(usbDeviceStateCode(status), code) << status;

    gDeviceCalls = 0;  // the callback's record outlives a run
    callbacks.usbDevice.store({usbCallback, nullptr});
    onUsbDeviceStatus(callbacks, {9, "Name", "Alt", 11, 4, true, 0x1234, 0x5678});
    ASSERT_EQ(gDeviceCalls, 1);
    EXPECT_STREQ(gDevice.name, "Alt");
    EXPECT_EQ(gDevice.state, 2u);
    EXPECT_EQ(gDevice.indicator, 1);
    EXPECT_EQ(gDevice.auto_forwarded, 1);
    EXPECT_EQ(gDevice.product_id, 0x1234);
    onUsbDeviceStatus(callbacks, {9, "Name", "", 7, 0, false, 1, 2});  // claimed for remoting
    EXPECT_EQ(gDeviceCalls, 1);
    onUsbDeviceStatus(callbacks, {9, "Name", "", 0, 0, false, 1, 2});
    EXPECT_STREQ(gDevice.name, "Name");
    // A device the manager names in neither way is reported with an empty name.
    const int before = gDeviceCalls;
    onUsbDeviceStatus(callbacks, {9, nullptr, nullptr, 11, 0, false, 1, 2});
    ASSERT_EQ(gDeviceCalls, before + 1);
    EXPECT_STREQ(gDevice.name, "");
    EXPECT_EQ(gDevice.state, 2u);
}

int gKeyboardStateCalls = 0;
void countingKeyboardStateCallback(const vorna_client_keyboard_state* state, void*) {
    gKeyboardState = *state;
    ++gKeyboardStateCalls;
}

// Each part of the record is set only when the manager's event carries it; an event with
// neither reaches no callback.
TEST_F(ClientCallbacksTest, KeyboardStateCarriesOnlyThePartsTheEventHas) {
    callbacks.keyboardState.exchange(countingKeyboardStateCallback);
    struct Case {
        quil_kmp_keyboard_state_event event;
        int calls;
        uint8_t hasAutoRepeat, hasLockKeys;
    };
    for (const Case& c :
         {Case{{0, 33, 500, 0, 0x05}, 0, 0, 0}, Case{{1, 33, 500, 0, 0x05}, 1, 1, 0},
          Case{{0, 33, 500, 1, 0x05}, 1, 0, 1}}) {
        gKeyboardStateCalls = 0;
        gKeyboardState = {};
        EXPECT_EQ(onKeyboardState(callbacks, 8, nullptr, &c.event), 0);
        EXPECT_EQ(gKeyboardStateCalls, c.calls);
        EXPECT_EQ(gKeyboardState.has_auto_repeat, c.hasAutoRepeat);
        EXPECT_EQ(gKeyboardState.has_lock_keys, c.hasLockKeys);
    }
}

TEST_F(ClientCallbacksTest, TheFirstReconnectionStateBeyondReconnectingIsUnknown) {
    callbacks.connection.store({connectionStateCallback, nullptr, nullptr});
    callbacks.state.store(VORNA_CLIENT_CONNECTED);
    EXPECT_EQ(onReconnectionState(callbacks, QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING + 1),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(callbacks.state.load(), uint32_t{VORNA_CLIENT_UNCONNECTED});
    EXPECT_TRUE(gReports.empty());
}

TEST_F(ClientCallbacksTest, AUsbDeviceNameTooLongForTheRecordIsCutAndTerminated) {
    gDeviceCalls = 0;
    callbacks.usbDevice.store({usbCallback, nullptr});
    const std::string name(600, 'n');
    onUsbDeviceStatus(callbacks, {9, name.c_str(), nullptr, 11, 0, false, 1, 2});
    ASSERT_EQ(gDeviceCalls, 1);
    EXPECT_EQ(gDevice.name[sizeof gDevice.name - 1], '\0');
    EXPECT_EQ(std::string(gDevice.name), name.substr(0, sizeof gDevice.name - 1));
}

TEST_F(ClientCallbacksTest, ClearingDropsEveryRegistrationAndItsUserData) {
    callbacks.keyboardState.exchange(keyboardStateCallback);
    callbacks.keyboardActive.exchange(keyboardActiveCallback);
    callbacks.cursor.store({nullptr, &userData});
    callbacks.performance.store({performanceCallback, &userData});
    callbacks.connection.store({connectionStateCallback, legacyCallback, &userData});
    callbacks.standby.store({standbyCallback, &userData});
    callbacks.usbDevice.store({usbCallback, &userData});
    callbacks.userMessage.store({nullptr, &userData});
    callbacks.audioDevice.store({nullptr, &userData});
    callbacks.audioDefaultInput.store({nullptr, &userData});
    callbacks.audioDefaultOutput.store({nullptr, &userData});
    callbacks.clear();
    EXPECT_EQ(callbacks.keyboardState.load(), nullptr);
    EXPECT_EQ(callbacks.keyboardActive.load(), nullptr);
    EXPECT_EQ(callbacks.cursor.load().userData, nullptr);
    EXPECT_EQ(callbacks.performance.load().callback, nullptr);
    EXPECT_EQ(callbacks.connection.load().callback, nullptr);
    EXPECT_EQ(callbacks.connection.load().legacy, nullptr);
    EXPECT_EQ(callbacks.standby.load().callback, nullptr);
    EXPECT_EQ(callbacks.usbDevice.load().callback, nullptr);
    for (void* left :
         {callbacks.connection.load().userData, callbacks.userMessage.load().userData,
          callbacks.audioDevice.load().userData, callbacks.audioDefaultInput.load().userData,
          callbacks.audioDefaultOutput.load().userData})
        EXPECT_EQ(left, nullptr);
}

}  // namespace
}  // namespace vorna::api
