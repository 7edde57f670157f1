// The library's own start-up table, stopped by a failure at every point: whatever the modules
// had started by then (threads of the real-time layer that never ran among them) is stopped
// again, the constructor returns, and the library starts again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/api/mgmt_sys_impl.h"
#include "core/api/perf_mon.h"
#include "core/api/session_control_fake.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/transport/vtimer.h"
#include "testing/support/deadline.h"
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

}  // namespace
}  // namespace vorna::api
