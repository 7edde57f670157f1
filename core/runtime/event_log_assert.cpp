// The assertion stop: log the line, give the writer time to deliver it, stop the log, abort.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/runtime/event_log_internal.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/export_guard.h"

namespace {

// Gives the writer up to `ms` of real time to deliver what is queued. Real time, not the
// real-time layer's clock: an assertion must end the process also while a test clock
// stands still; and the wait ends as soon as nothing is left to deliver.
void realSleep(uint32_t ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto& log = vorna::runtime::eventLogState();
    while (log.accepting.load(std::memory_order_acquire) && !log.ring.empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::atomic<void (*)(uint32_t)> gAssertSleep{realSleep};
std::atomic<bool> gAssertHandled{false};

}  // namespace

void quil_event_log_set_assert_sleep(void (*sleep)(uint32_t ms)) {
    gAssertSleep.store(sleep != nullptr ? sleep : realSleep);
}

namespace {

// Logs the assertion and stops the log, so that what was queued before it reaches the file.
void logAndStopLog(const char* function, int32_t line) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_ASSERT, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                            "============ Assert in function %s at line number %d. ============",
                            function != nullptr ? function : "<unknown>", static_cast<int>(line));
    auto sleep = gAssertSleep.load();
    sleep(1000);
    sleep(2000);
    if (gAssertHandled.exchange(true)) {
        // Raised while an earlier assertion stops the log.
        std::_Exit(1);
    }
    vorna::runtime::stopLogForAssert();
}

}  // namespace

// Ends the process also when the log throws on the way.
void quil_assert(int32_t /*severity*/, const char* function, int32_t line) {
    vorna::runtime::guardExport(__func__, [&] { logAndStopLog(function, line); });
    std::abort();
}
