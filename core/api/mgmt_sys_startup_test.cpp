// The library's own start-up table, stopped by a failure at every point: whatever the modules
// had started by then (threads of the real-time layer that never ran among them) is stopped
// again, the constructor returns, and the library starts again afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/api/mgmt_sys_impl.h"
#include "core/api/perf_mon.h"
#include "core/api/session_control_fake.h"
#include "core/runtime/build_info.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/system_info.h"
#include "core/transport/vtimer.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/thread_limit.h"

namespace vorna::api {
namespace {

using namespace std::chrono_literals;
using vorna::testing::returnsWithin;

constexpr char kInjectedFailure[] = "injected start-up failure";

int32_t failingStep(const ClientStartup&) {
    return QUIL_ERR_FAILURE;
}

class ProductionStartup : public ::testing::Test {
protected:
    void SetUp() override {
        quil_event_init_params params{};
        params.app_name = "mgmt_sys_startup_test";
        params.callback = [](const quil_event_log_record*, void*) {};  // no log file
        params.reopen = true;
        ASSERT_EQ(quil_event_init(&params), 0);
    }

    void TearDown() override { quil_event_log_exit(); }

    // Runs the start-up with this wiring; the text of the failure it throws, or "" when it
    // started (and was then shut down again).
    std::string startAndStop(MgmtSysWiring wiring, const std::string& what) {
        std::string failure;
        returnsWithin(60s, what.c_str(), [&] {
            try {
                MgmtSysImpl mgmt(ClientStartup{}, std::move(wiring));
            } catch (const std::runtime_error& error) {
                failure = error.what();
            }
        });
        return failure;
    }
};

TEST_F(ProductionStartup, AFailureAfterAnyStepStopsEveryModuleThatStarted) {
    const std::vector<StartupStep> steps = productionWiring().steps;
    ASSERT_FALSE(steps.empty());
    for (size_t failAt = 0; failAt <= steps.size(); ++failAt) {
        const std::string after = failAt == 0 ? "nothing" : steps[failAt - 1].name;
        SCOPED_TRACE("failure after " + after);
        MgmtSysWiring wiring = productionWiring();
        wiring.steps.insert(wiring.steps.begin() + static_cast<std::ptrdiff_t>(failAt),
                            StartupStep{"injected", failingStep, nullptr, kInjectedFailure});
        EXPECT_EQ(startAndStop(std::move(wiring), "start-up failing after " + after),
                  kInjectedFailure);
        EXPECT_FALSE(quil_rtos_is_initialized());
        EXPECT_FALSE(quil_vtimer_is_running());
    }
}

TEST_F(ProductionStartup, TheWholeTableStartsWithTheLibrarysSessionManagersAndStopsAgain) {
    // Every module of the table starts, the session object takes the library's own managers
    // (stand-ins for the subsystems not in this build), and the shut-down stops them all.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(startAndStop(productionWiring(), "the production start-up"), "");
        EXPECT_FALSE(quil_rtos_is_initialized());
        EXPECT_FALSE(quil_vtimer_is_running());
    }
}

// The environment manager's step reports its failure in its own words: here the manager runs
// already, started by a step just before it, so its start is refused.
int32_t startEnvEarly(const ClientStartup&) {
    return quil_mgmt_env_init(0);
}

TEST_F(ProductionStartup, AnEnvironmentManagerThatDoesNotStartStopsTheStartUpWithItsText) {
    MgmtSysWiring wiring = productionWiring();
    const auto envStep = std::find_if(wiring.steps.begin(), wiring.steps.end(), [](const auto& s) {
        return std::string(s.name) == "quil_mgmt_env_init";
    });
    ASSERT_NE(envStep, wiring.steps.end());
    wiring.steps.insert(envStep, StartupStep{"early environment", startEnvEarly, quil_mgmt_env_exit,
                                             "early environment failed"});
    EXPECT_EQ(startAndStop(std::move(wiring), "start-up with the environment running"),
              "Cannot initialize environment manager");
    EXPECT_FALSE(quil_rtos_is_initialized());
}

// A shut-down exits the real-time layer once: a second one, and the destructor after it, leave
// alone a layer another user started since.
TEST_F(ProductionStartup, AShutDownExitsTheRealTimeLayerOnlyOnce) {
    FakeSession::Shared session;
    MgmtSysWiring wiring{
        {}, [&](const ClientStartup&) { return std::make_unique<FakeSession>(session); }};
    auto mgmt = std::make_unique<MgmtSysImpl>(ClientStartup{}, std::move(wiring));
    EXPECT_EQ(mgmt->shutDown(), QUIL_OK);
    EXPECT_FALSE(quil_rtos_is_initialized());
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    EXPECT_EQ(mgmt->shutDown(), QUIL_OK);
    mgmt.reset();
    EXPECT_TRUE(quil_rtos_is_initialized());
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

// The management system's own thread is made after the performance monitor started: when the
// system has no thread for it, the failed start-up stops the monitor again with the modules.
using StartupDeathTest = ProductionStartup;

int32_t startEnvWithMonitor(const ClientStartup&) {
    const int32_t result = quil_mgmt_env_init(0);
    return result != QUIL_OK ? result
                             : quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1);
}

int32_t allowOneMoreThread(const ClientStartup&) {
    return vorna::testing::allowOnlyMoreThreads(1) ? QUIL_OK : QUIL_ERR_FAILURE;
}

// Starts the management system with only one more thread to be had; says how it went.
void startWithOneMoreThread() {
    FakeSession::Shared session;
    MgmtSysWiring wiring{
        {{"environment", startEnvWithMonitor, quil_mgmt_env_exit, "environment"},
         {"thread allowance", allowOneMoreThread, nullptr, "thread allowance"}},
        [&](const ClientStartup&) { return std::make_unique<FakeSession>(session); }};
    try {
        MgmtSysImpl mgmt(ClientStartup{}, std::move(wiring));
        std::fprintf(stderr, "started\n");
    } catch (const std::system_error&) {
        std::fprintf(stderr, "start-up failed\n");
    }
    // The monitor answers "not started" once it has been stopped.
    std::fprintf(stderr, "monitor stop %d\n", static_cast<int>(quil_mgmt_perf_mon_stop()));
    _exit(0);
}

TEST_F(StartupDeathTest, NoThreadForTheManagementSystemStopsTheMonitorItStarted) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(startWithOneMoreThread(), ::testing::ExitedWithCode(0),
                "start-up failed\nmonitor stop -503\n");
}

// What the start-up writes about the machine and the start options: a line for each processor
// capability the capability word holds and none for the others, the USB line only when USB was
// turned off, and the syslog redirection as the configuration leaves it.
struct StartupLine {
    const char* text;
    uint32_t bit;
};
constexpr StartupLine kCapabilityLines[] = {
    {"CPU supports SSE2 instructions", QUIL_CPU_SSE2},
    {"CPU supports AES-NI instructions", QUIL_CPU_AES_NI},
    {"CPU supports VIA PADLOCK", QUIL_CPU_PADLOCK_ACE},
    {"CPU supports SSE3 instructions", QUIL_CPU_SSE3},
    {"CPU supports SSSE3 instructions", QUIL_CPU_SSSE3},
    {"CPU supports SSE4.1 instructions", QUIL_CPU_SSE4_1},
    {"CPU supports SSE4.2 instructions", QUIL_CPU_SSE4_2},
    {"CPU supports SSE/2/3/4 emulation (via sse2neon)", QUIL_CPU_SSE_EMULATION},
    {"CPU supports AES_NI emulation (via sse2neon)", QUIL_CPU_AES_NI_EMULATION},
    {"CPU supports ARM-WMMXT instructions", QUIL_CPU_ARM_WMMXT},
    {"CPU supports ARM-NEON instructions", QUIL_CPU_ARM_NEON},
};

// The lines a production start-up and shut-down write; `beforeStart` runs once the log is open.
std::vector<std::string> startupLog(
    const ClientStartup& startup, const std::function<void()>& beforeStart = [] {}) {
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_SESS);
    EXPECT_EQ(
        quil_event_set_category_log_level(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_PROMISCUOUS),
        QUIL_OK);
    beforeStart();
    returnsWithin(60s, "the production start-up",
                  [&] { MgmtSysImpl mgmt(startup, productionWiring()); });
    return capture.closeAndFind();
}

bool holds(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(StartupReport, EachCapabilityTheProcessorHasIsReportedAndNoOther) {
    const std::vector<std::string> lines = startupLog(ClientStartup{});
    const uint32_t capabilities = quil_cpu_id.load();
#if defined(__x86_64__)
    ASSERT_NE(capabilities & QUIL_CPU_SSE2, 0u);  // every x86-64 processor has it
#endif
    for (const StartupLine& line : kCapabilityLines) {
        SCOPED_TRACE(line.text);
        EXPECT_EQ(holds(lines, line.text), (capabilities & line.bit) != 0);
    }
}

TEST(StartupReport, TheUsbLineOnlyWhenUsbIsTurnedOff) {
    ClientStartup withoutUsb;
    withoutUsb.usbDisabled = true;
    EXPECT_TRUE(holds(startupLog(withoutUsb), "USB explicitly disabled"));
    EXPECT_FALSE(holds(startupLog(ClientStartup{}), "USB explicitly disabled"));
}

// The build the start-up names, its end, and the shut-down's last line, in that order.
TEST(StartupReport, TheBuildBootAndExitLinesComeInOrder) {
    const std::vector<std::string> lines = startupLog(ClientStartup{});
    const std::string expected[] = {
        std::string("Software Build ID: ") + kVornaInternalVersion,
        "Software Build date: 04 Mar 2025 01:45:38",
        "Boot-up complete",
        "Vorna exit",
    };
    auto from = lines.begin();
    for (const std::string& text : expected) {
        from = std::find(from, lines.end(), text);
        ASSERT_NE(from, lines.end()) << text << " (in this order)";
    }
}

// The configuration's default leaves the redirection off, whatever the log's flag was before.
TEST(StartupReport, TheDefaultConfigurationTurnsTheSyslogRedirectionOff) {
    const std::vector<std::string> lines =
        startupLog(ClientStartup{}, [] { quil_event_set_client_flag(1); });
    EXPECT_TRUE(holds(lines, "Disabling sys log redirection"));
    EXPECT_FALSE(holds(lines, "Permanently enabling sys log redirection"));
    EXPECT_EQ(quil_event_get_client_flag(), 0);
}

}  // namespace
}  // namespace vorna::api
