// A session through the core library as an application drives it: the library loaded with
// dlopen, only its exported functions called. The library is the test build whose managers
// are the scriptable fakes, each answering like a healthy manager. The application calls some
// exports from threads of its own beside the one that connects and disconnects.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/eventually.h"
#include "testing/support/loaded_library.h"
#include "testing/support/private_home.h"

// One local display of vorna_client_display_topology_request, laid out as the library reads it.
// It bears the library's own name, at the top level, so that a call through the looked-up
// pointer has the type of the function it reaches.
struct vorna_client_requested_display {
    int32_t x, y, width, height, rotation;
    uint8_t reserved[4];
    uint8_t edid[128];
};
static_assert(sizeof(vorna_client_requested_display) == 152);

namespace {

// The library's configuration stores, registry and folders live in each test's own home.
const bool privateHome = vorna::testing::installPrivateHomePerTest();

struct Report {
    uint32_t state;
    uint32_t cause;
};

std::mutex gLock;
std::condition_variable gChanged;
std::vector<Report> gReports;

void onConnectionState(uint32_t state, uint32_t cause, uint32_t, void*) {
    std::lock_guard lock(gLock);
    gReports.push_back({state, cause});
    gChanged.notify_all();
}

// The number of reports so far.
size_t reportCount() {
    std::lock_guard lock(gLock);
    return gReports.size();
}

uint32_t latestState() {
    std::lock_guard lock(gLock);
    return gReports.empty() ? VORNA_CLIENT_UNCONNECTED : gReports.back().state;
}

// Waits until there are more than `count` reports.
bool waitForReportAfter(size_t count) {
    std::unique_lock lock(gLock);
    return gChanged.wait_for(lock, std::chrono::seconds(20),
                             [&] { return gReports.size() > count; });
}

// Waits until the latest report is of this state.
bool waitForState(uint32_t state) {
    std::unique_lock lock(gLock);
    return gChanged.wait_for(lock, std::chrono::seconds(20),
                             [&] { return !gReports.empty() && gReports.back().state == state; });
}

class VornaCoreSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_.emplace(vorna::testing::builtFile(VORNA_CORE_WITH_FAKES_LIBRARY));
        ASSERT_TRUE(library_->loaded()) << library_->error();
    }

    void TearDown() override { library_.reset(); }

    template <typename F>
    F bind(const char* name) {
        auto function = library_->bind<F>(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    std::optional<vorna::testing::LoadedLibrary> library_;
};

// The library brought up as an application does, with the connection-state callback, and the
// connect text of the fakes' host.
class VornaCoreThreadsTest : public VornaCoreSessionTest {
protected:
    void SetUp() override {
        VornaCoreSessionTest::SetUp();
        ASSERT_TRUE(library_->loaded());
        {
            std::lock_guard lock(gLock);
            gReports.clear();
        }
        logInit_ = bind<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
        logExit_ = bind<void (*)()>("vorna_client_log_exit");
        init_ = bind<int32_t (*)(const vorna_client_init_params*)>("vorna_client_init");
        exit_ = bind<void (*)()>("vorna_client_exit");
        auto registerState = bind<void (*)(vorna_client_connection_state_callback, void*)>(
            "vorna_client_connection_state_callback_register");
        connect_ = bind<void (*)(const char*, uint32_t, uint32_t)>("vorna_client_connect_v2");
        disconnect_ = bind<void (*)()>("vorna_client_disconnect");
        ASSERT_TRUE(logInit_ && logExit_ && init_ && exit_ && registerState && connect_ &&
                    disconnect_);
        const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
        ASSERT_EQ(logInit_("vorna_core_threads_test", logDir.c_str(), 2), 0);
        vorna_client_init_params params{};
        ASSERT_EQ(init_(&params), 0);
        started_ = true;
        registerState(onConnectionState, nullptr);
    }

    void TearDown() override {
        if (started_) {
            exit_();
            logExit_();
        }
        VornaCoreSessionTest::TearDown();
    }

    void connect() { connect_(kTarget.data(), static_cast<uint32_t>(kTarget.size()), 0); }

    // Every getter an application's status poller calls, once each.
    std::function<void()> poller() {
        auto info = bind<int32_t (*)(uint32_t, char*, uint32_t*)>("vorna_client_session_info_get");
        auto stats = bind<int32_t (*)(uint32_t, uint32_t*)>("vorna_client_session_stats_get");
        auto statsEx = bind<int32_t (*)(uint32_t, uint64_t*)>("vorna_client_session_stats_ex_get");
        auto performance = bind<int32_t (*)(vorna_client_performance_status*)>(
            "vorna_client_performance_status_get");
        auto displayStats =
            bind<int32_t (*)(uint32_t, uint32_t, uint64_t*)>("vorna_client_display_stats_ex_get");
        auto feature = bind<int32_t (*)(uint32_t, uint8_t*)>("vorna_client_is_feature_enabled");
        auto config = bind<int32_t (*)(uint32_t, uint8_t*)>("vorna_client_config_get_bool");
        auto encoder = bind<int32_t (*)()>("vorna_client_encoder_type_get");
        auto touch = bind<int32_t (*)()>("vorna_client_touch_input_state_get");
        auto local = bind<int32_t (*)(char*)>("vorna_client_local_ip_address_get");
        auto plugins = bind<const char* (*)()>("vorna_client_vchan_plugin_path_get");
        auto level = bind<uint32_t (*)()>("vorna_client_log_level_get");
        auto envUint =
            bind<int32_t (*)(const char*, uint32_t*)>("vorna_client_env_get_uint_by_name");
        return [=] {
            for (uint32_t kind = 0; kind < 4; ++kind) {
                char text[256];
                uint32_t length = sizeof text;
                info(kind, text, &length);
            }
            for (uint32_t kind = 0; kind < 8; ++kind) {
                uint32_t value = 0;
                stats(kind, &value);
            }
            uint64_t wide = 0;
            statsEx(0, &wide);
            vorna_client_performance_status status{};
            performance(&status);
            for (uint32_t kind : {2u, 3u, 5u}) displayStats(kind, 0, &wide);
            for (uint32_t which = 0; which < 6; ++which) {
                uint8_t enabled = 0;
                feature(which, &enabled);
                config(which, &enabled);
            }
            encoder();
            touch();
            char address[256];
            local(address);
            plugins();
            level();
            uint32_t number = 0;
            envUint("vorna.default_target_port", &number);
        };
    }

    static inline const std::string kTarget =
        "<target><ip-address>127.0.0.1</ip-address><port>4172</port>"
        "<sni>desk.example</sni><connect-tag>session-tag</connect-tag></target>";

    int32_t (*logInit_)(const char*, const char*, uint32_t) = nullptr;
    void (*logExit_)() = nullptr;
    int32_t (*init_)(const vorna_client_init_params*) = nullptr;
    void (*exit_)() = nullptr;
    void (*connect_)(const char*, uint32_t, uint32_t) = nullptr;
    void (*disconnect_)() = nullptr;
    bool started_ = false;
};

// An application's status poller on two threads of its own while its UI thread connects and
// disconnects, round after round.
TEST_F(VornaCoreThreadsTest, GettersOnOtherThreadsRunBesideConnectsAndDisconnects) {
    const std::function<void()> poll = poller();
    std::atomic<bool> done{false};
    std::barrier start(3);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i) {
        pollers.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load()) poll();
        });
    }
    start.arrive_and_wait();
    for (int round = 0; round < 5; ++round) {
        connect();
        EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED)) << "round " << round;
        disconnect_();
        EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
    }
    done.store(true);
    for (std::thread& thread : pollers) thread.join();
}

// Settings, topology requests and log calls from other threads beside the session.
TEST_F(VornaCoreThreadsTest, SettersOnOtherThreadsRunBesideConnectsAndDisconnects) {
    auto levelSet = bind<int32_t (*)(uint32_t)>("vorna_client_log_level_set");
    auto logId = bind<int32_t (*)(const char*)>("vorna_client_log_set_session_log_id");
    auto resetLogId = bind<void (*)()>("vorna_client_reset_session_log_id");
    auto log = bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto configSet = bind<int32_t (*)(uint32_t, uint32_t)>("vorna_client_config_set_bool");
    auto topology =
        bind<void (*)(uint32_t, const vorna_client_requested_display*, uint32_t, uint32_t)>(
            "vorna_client_display_topology_request");
    auto pause = bind<void (*)()>("vorna_client_pause");
    auto resume = bind<void (*)()>("vorna_client_resume");
    ASSERT_TRUE(levelSet && logId && resetLogId && log && configSet && topology && pause && resume);
    std::atomic<bool> done{false};
    std::barrier start(3);
    std::thread settings([&] {
        start.arrive_and_wait();
        for (uint32_t i = 0; !done.load(); ++i) {
            levelSet(2 + i % 2);
            logId(i % 2 == 0 ? "log-id-even" : "log-id-odd");
            log(0, 2, 0, "from the settings thread");
            resetLogId();
            configSet(4 + i % 3, i % 2 == 0);
        }
    });
    std::thread display([&] {
        start.arrive_and_wait();
        vorna_client_requested_display displays[2] = {};
        displays[0].width = 1920;
        displays[0].height = 1080;
        displays[1].x = 1920;
        displays[1].width = 1280;
        displays[1].height = 1024;
        for (uint32_t i = 0; !done.load(); ++i) {
            topology(1 + i % 2, displays, 0, 2);
            if (i % 2 == 0)
                pause();
            else
                resume();
        }
    });
    start.arrive_and_wait();
    for (int round = 0; round < 5; ++round) {
        connect();
        EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED)) << "round " << round;
        disconnect_();
        EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
    }
    done.store(true);
    settings.join();
    display.join();
}

// A disconnect from one thread while another is inside the connect: whichever comes first, no
// session is left open and unreported, and the next connect is taken.
TEST_F(VornaCoreThreadsTest, ADisconnectBesideAConnectLeavesNoSessionBehind) {
    for (int round = 0; round < 20; ++round) {
        const size_t reported = reportCount();
        std::barrier start(2);
        std::thread ui([&] {
            start.arrive_and_wait();
            connect();
        });
        start.arrive_and_wait();
        disconnect_();
        ui.join();
        // The connect's outcome comes in a report of its own; a session still up is ended.
        ASSERT_TRUE(waitForReportAfter(reported)) << "round " << round;
        if (latestState() != VORNA_CLIENT_UNCONNECTED) disconnect_();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
    }
    const size_t before = reportCount();
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    EXPECT_GT(reportCount(), before);
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

// The reports since the `from`th.
std::vector<Report> reportsSince(size_t from) {
    std::lock_guard lock(gLock);
    return std::vector<Report>(gReports.begin() + static_cast<std::ptrdiff_t>(from),
                               gReports.end());
}

// The UI thread and a worker both disconnect an active session at once: the session ends,
// reported once as unconnected, and no disconnect reports a failure.
TEST_F(VornaCoreThreadsTest, TwoDisconnectsAtOnceEndTheSessionOnce) {
    for (int round = 0; round < 10; ++round) {
        connect();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_CONNECTED)) << "round " << round;
        const size_t connected = reportCount();
        std::barrier start(3);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                disconnect_();
            });
        }
        start.arrive_and_wait();
        disconnect_();
        for (std::thread& thread : threads) thread.join();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
        size_t ends = 0;
        for (const Report& report : reportsSince(connected)) {
            EXPECT_NE(report.cause, 1264u) << "a disconnect failed, round " << round;
            EXPECT_NE(report.cause, 1027u) << "a teardown timed out, round " << round;
            if (report.state == VORNA_CLIENT_UNCONNECTED) ++ends;
        }
        EXPECT_EQ(ends, 1u) << "round " << round;
    }
}

// Two threads connect at once: one connect is taken and the session comes up; the other is
// refused as a session already in progress. The session then ends, and a later connect is taken.
TEST_F(VornaCoreThreadsTest, TwoConnectsAtOnceOpenOneSession) {
    for (int round = 0; round < 10; ++round) {
        const size_t before = reportCount();
        std::barrier start(2);
        std::thread worker([&] {
            start.arrive_and_wait();
            connect();
        });
        start.arrive_and_wait();
        connect();
        worker.join();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_CONNECTED)) << "round " << round;
        disconnect_();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
        size_t connected = 0;
        size_t refused = 0;
        // The refusal reports the state of the session that goes on, with its own cause.
        for (const Report& report : reportsSince(before)) {
            if (report.cause == VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS)
                ++refused;
            else if (report.state == VORNA_CLIENT_CONNECTED)
                ++connected;
        }
        EXPECT_EQ(connected, 1u) << "round " << round;
        EXPECT_EQ(refused, 1u) << "round " << round;
    }
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

// A diagnostics thread checks the control channel while the UI thread ends the session: the
// check ends with one of its results, within its time-out, and the next session comes up.
TEST_F(VornaCoreThreadsTest, AControlChannelCheckBesideADisconnectEndsWithItsResult) {
    using Check = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t);
    auto check = bind<Check>("vorna_client_control_channel_check");
    ASSERT_NE(check, nullptr);
    for (int round = 0; round < 3; ++round) {
        connect();
        ASSERT_TRUE(waitForState(VORNA_CLIENT_CONNECTED)) << "round " << round;
        std::barrier start(2);
        int32_t result = 1;
        std::thread diagnostics([&] {
            const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
            uint8_t reply[64];
            uint32_t length = 0;
            start.arrive_and_wait();
            result = check(apdu, sizeof apdu, reply, sizeof reply, &length, 2000);
        });
        start.arrive_and_wait();
        disconnect_();
        diagnostics.join();
        EXPECT_TRUE(result == 0 || result == -503 || result == -504) << result;
        ASSERT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
    }
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

// The connection-state callback calls back into the library on its own thread: it reads the
// session's figures, logs, and on the connected report asks for the end, which the session
// then reports.
std::atomic<void (*)()> gCallbackDisconnect{nullptr};
std::atomic<int32_t (*)(uint32_t, uint32_t*)> gCallbackStats{nullptr};
std::atomic<int32_t (*)(uint32_t, int32_t, int32_t, const char*)> gCallbackLog{nullptr};

void onStateCallingBack(uint32_t state, uint32_t cause, uint32_t reserved, void* context) {
    uint32_t value = 0;
    gCallbackStats.load()(0, &value);
    gCallbackLog.load()(0, 2, 0, "from the connection-state callback");
    if (state == VORNA_CLIENT_CONNECTED) gCallbackDisconnect.load()();
    onConnectionState(state, cause, reserved, context);
}

TEST_F(VornaCoreThreadsTest, ACallbackThatCallsBackInEndsItsSession) {
    auto registerState = bind<void (*)(vorna_client_connection_state_callback, void*)>(
        "vorna_client_connection_state_callback_register");
    gCallbackDisconnect = disconnect_;
    gCallbackStats = bind<int32_t (*)(uint32_t, uint32_t*)>("vorna_client_session_stats_get");
    gCallbackLog = bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    ASSERT_TRUE(registerState && gCallbackStats.load() && gCallbackLog.load());
    registerState(onStateCallingBack, nullptr);
    for (int round = 0; round < 5; ++round) {
        const size_t before = reportCount();
        connect();
        ASSERT_TRUE(waitForReportAfter(before)) << "round " << round;
        ASSERT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED)) << "round " << round;
        bool connected = false;
        for (const Report& report : reportsSince(before))
            connected = connected || report.state == VORNA_CLIENT_CONNECTED;
        EXPECT_TRUE(connected) << "round " << round;
    }
    registerState(onConnectionState, nullptr);
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

// The application ends the library while the connection-state callback still runs on the
// library's thread: the exit returns, and the library starts again and takes a connect.
std::atomic<bool> gExitCalled{false};
std::atomic<int> gCallbacksRunning{0};

void onStateStillBusy(uint32_t state, uint32_t cause, uint32_t reserved, void* context) {
    ++gCallbacksRunning;
    onConnectionState(state, cause, reserved, context);
    // Busy until the application has called the exit, and a while after.
    while (!gExitCalled.load()) std::this_thread::yield();
    for (int i = 0; i < 10000; ++i) std::this_thread::yield();
    --gCallbacksRunning;
}

TEST_F(VornaCoreThreadsTest, AnExitWhileACallbackRunsReturnsAndTheLibraryStartsAgain) {
    auto registerState = bind<void (*)(vorna_client_connection_state_callback, void*)>(
        "vorna_client_connection_state_callback_register");
    ASSERT_NE(registerState, nullptr);
    for (int round = 0; round < 3; ++round) {
        gExitCalled = false;
        registerState(onStateStillBusy, nullptr);
        const size_t before = reportCount();
        connect();
        ASSERT_TRUE(waitForReportAfter(before)) << "round " << round;
        gExitCalled = true;
        exit_();
        vorna_client_init_params params{};
        ASSERT_EQ(init_(&params), 0) << "round " << round;
    }
    EXPECT_TRUE(vorna::testing::eventually([] { return gCallbacksRunning.load() == 0; },
                                           std::chrono::seconds(20), std::chrono::milliseconds(5)));
    auto registerAgain = bind<void (*)(vorna_client_connection_state_callback, void*)>(
        "vorna_client_connection_state_callback_register");
    registerAgain(onConnectionState, nullptr);
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

// Eight threads log, read the level and name the session's log while another re-opens the log
// and changes its filter: every call ends with its result, and the log last opened holds a
// line written after it opened.
TEST_F(VornaCoreThreadsTest, LogCallsFromEightThreadsWhileTheLogIsReopened) {
    auto log = bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto levelGet = bind<uint32_t (*)()>("vorna_client_log_level_get");
    auto levelSet = bind<int32_t (*)(uint32_t)>("vorna_client_log_level_set");
    auto logId = bind<int32_t (*)(const char*)>("vorna_client_log_set_session_log_id");
    auto resetLogId = bind<void (*)()>("vorna_client_reset_session_log_id");
    ASSERT_TRUE(log && levelGet && levelSet && logId && resetLogId);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::barrier start(9);
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            start.arrive_and_wait();
            for (uint32_t i = 0; !done.load(); ++i) {
                if (log(i % 6, 2, w, "a line from a writer thread") != 0) ++failures;
                if (levelGet() > 3) ++failures;
                if (w == 0) logId(i % 2 == 0 ? "log-id-even" : "log-id-odd");
                if (w == 1) resetLogId();
            }
        });
    }
    start.arrive_and_wait();
    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(logInit_("vorna_core_threads_test", logDir.c_str(), 2 + round % 2), 0);
        EXPECT_EQ(levelSet(3 - round % 2), 0);
    }
    done = true;
    for (std::thread& thread : writers) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(log(0, 2, 0, "the last line"), 0);
    logExit_();
    ASSERT_EQ(logInit_("vorna_core_threads_test", logDir.c_str(), 2), 0);
}

// Settings read on two threads while two others change the same settings: every read gives a
// boolean, every call its result.
TEST_F(VornaCoreThreadsTest, SettingsReadWhileOtherThreadsChangeThem) {
    auto configGet = bind<int32_t (*)(uint32_t, uint8_t*)>("vorna_client_config_get_bool");
    auto configSet = bind<int32_t (*)(uint32_t, uint32_t)>("vorna_client_config_set_bool");
    auto pluginSet = bind<int32_t (*)(const char*)>("vorna_client_vchan_plugin_path_set");
    auto pluginGet = bind<const char* (*)()>("vorna_client_vchan_plugin_path_get");
    ASSERT_TRUE(configGet && configSet && pluginSet && pluginGet);
    const uint32_t kinds[] = {0, 2, 3, 5, 6};
    std::atomic<int> failures{0};
    std::barrier start(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < 2000; ++i) {
                const uint32_t kind = kinds[i % 5];
                if (t < 2) {
                    if (configSet(kind, (i / 5 + t) % 2) != 0) ++failures;
                    if (pluginSet(t == 0 ? "/opt/plugins/first/" : "/opt/plugins/second/") != 0)
                        ++failures;
                } else {
                    uint8_t value = 7;
                    if (configGet(kind, &value) != 0 || value > 1) ++failures;
                    const std::string path = pluginGet();
                    if (path != "" && path != "/opt/plugins/first/" &&
                        path != "/opt/plugins/second/")
                        ++failures;
                }
            }
        });
    }
    start.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    connect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    disconnect_();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
}

TEST_F(VornaCoreSessionTest, ConnectsByConnectXmlReportsTheStateAndDisconnects) {
    auto logInit = bind<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
    auto logExit = bind<void (*)()>("vorna_client_log_exit");
    auto init = bind<int32_t (*)(const vorna_client_init_params*)>("vorna_client_init");
    auto exit = bind<void (*)()>("vorna_client_exit");
    auto registerState = bind<void (*)(vorna_client_connection_state_callback, void*)>(
        "vorna_client_connection_state_callback_register");
    auto connect = bind<void (*)(const char*, uint32_t, uint32_t)>("vorna_client_connect_v2");
    auto disconnect = bind<void (*)()>("vorna_client_disconnect");
    ASSERT_TRUE(logInit && logExit && init && exit && registerState && connect && disconnect);

    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    ASSERT_EQ(logInit("vorna_core_session_test", logDir.c_str(), 2), 0);
    vorna_client_init_params params{};
    ASSERT_EQ(init(&params), 0);
    registerState(onConnectionState, nullptr);

    const std::string text =
        "\xEF\xBB\xBF<target><ip-address>127.0.0.1</ip-address><port>4172</port>"
        "<sni>desk.example</sni><connect-tag>session-tag</connect-tag></target>";
    auto logFile = bind<const char* (*)()>("_Z30vorna_client_log_file_path_getv");
    ASSERT_NE(logFile, nullptr);
    const std::string path = logFile();
    auto readLog = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    connect(text.data(), static_cast<uint32_t>(text.size()), 0);
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    // The application hears of the connection from the session's report, which the management
    // thread handles a moment later: a disconnect before that ends the activation instead.
    // (The log's own callback cannot tell: the log is open before init, so init installs none.)
    EXPECT_TRUE(vorna::testing::eventually(
        [&] { return readLog().find("SESSION ACTIVE") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(5)));

    disconnect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
    exit();
    logExit();

    const std::string log = readLog();
    for (const char* line :
         {"Boot-up complete", "SESSION ACTIVE", "Session teardown completed.", "Vorna exit"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// An application that ends with exit() while its session is connected, without the library's
// exit: the library stops its client at the process's end, before the session managers that
// client uses are gone, and the process ends with the application's code.
[[noreturn]] void exitWithTheSessionConnected(void* handle) {
    auto bindIn = [handle](const char* name) { return dlsym(handle, name); };
    auto logInit = reinterpret_cast<int32_t (*)(const char*, const char*, uint32_t)>(
        bindIn("vorna_client_log_init"));
    auto init =
        reinterpret_cast<int32_t (*)(const vorna_client_init_params*)>(bindIn("vorna_client_init"));
    auto registerState = reinterpret_cast<void (*)(vorna_client_connection_state_callback, void*)>(
        bindIn("vorna_client_connection_state_callback_register"));
    auto connect = reinterpret_cast<void (*)(const char*, uint32_t, uint32_t)>(
        bindIn("vorna_client_connect_v2"));
    if (!(logInit && init && registerState && connect)) std::exit(2);
    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    vorna_client_init_params params{};
    if (logInit("vorna_core_session_test", logDir.c_str(), 2) != 0 || init(&params) != 0) {
        std::exit(2);
    }
    registerState(onConnectionState, nullptr);
    const std::string text =
        "<target><ip-address>127.0.0.1</ip-address><port>4172</port><sni>desk.example</sni>"
        "<connect-tag>session-tag</connect-tag></target>";
    connect(text.data(), static_cast<uint32_t>(text.size()), 0);
    std::exit(waitForState(VORNA_CLIENT_CONNECTED) ? 3 : 2);
}

TEST_F(VornaCoreSessionTest, AnApplicationEndingWithItsSessionConnectedKeepsItsExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithTheSessionConnected(library_->handle()), ::testing::ExitedWithCode(3), "");
}

}  // namespace
