// The library's own start-up table, stopped by a failure at every point: whatever the modules
// had started by then (threads of the real-time layer that never ran among them) is stopped
// again, the constructor returns, and the library starts again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/mgmt_sys_impl.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/transport/vtimer.h"
#include "testing/support/deadline.h"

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

}  // namespace
}  // namespace vorna::api
