// Polls a condition that another thread makes true, for tests of threaded code.
#pragma once

#include <chrono>
#include <thread>

namespace vorna::testing {

// True as soon as `condition()` holds; false when it still does not after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::microseconds poll = std::chrono::microseconds(200)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace vorna::testing
