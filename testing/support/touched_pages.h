// How many memory pages work makes the system hand over, for tests that check a start-up leaves
// memory it sets aside (buffers, rings) untouched until it is used: each page first written or
// read is one minor page fault of the thread that touches it.
//
// The allocator serves a large block from pages of its own heap that earlier work may have
// touched once it has given such a block back (glibc then raises its threshold for fresh
// mappings), so a count within a test program that ran other tests first depends on their
// order. endWithPagesTouchedBy runs the work where nothing was allocated before it: in a death
// test of the "threadsafe" style, whose child is a fresh run of the test program.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

// For the statement of EXPECT_EXIT(..., ::testing::ExitedWithCode(0), ""): runs `work`, writes
// the pages it touched to standard error and ends the process, with status 0 when they are fewer
// than `limit`.
template <typename Work>
[[noreturn]] void endWithPagesTouchedBy(long limit, Work&& work) {
    const long touched = pagesTouchedBy(work);
    std::fprintf(stderr, "touched %ld pages, fewer than %ld expected\n", touched, limit);
    std::fflush(stderr);
    std::_Exit(touched < limit ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace vorna::testing
