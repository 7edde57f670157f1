// How many memory pages work makes the system hand over, for tests that check a start-up leaves
// memory it sets aside (buffers, rings) untouched until it is used: each page first written or
// read is one minor page fault of the thread that touches it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace vorna::testing {

inline long minorPageFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The pages `work` touched on the calling thread.
template <typename Work>
long pagesTouchedBy(Work&& work) {
    const long before = minorPageFaultsOfThisThread();
    work();
    return minorPageFaultsOfThisThread() - before;
}

inline long pagesOf(size_t bytes) {
    return static_cast<long>(bytes / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace vorna::testing
