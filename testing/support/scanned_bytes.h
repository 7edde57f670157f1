// Counts the bytes memchr looked through for the calling thread, for tests of work that must
// read its input a bounded number of times: a search of std::string or std::string_view for one
// character goes through memchr, so a loop that searches the rest of its text for every piece
// of it looks through many times the text's size. It replaces the test program's memchr (the
// library's own then does the search), so it is included by exactly one source file of a test
// program. Under AddressSanitizer or ThreadSanitizer, whose own memchr watches every search,
// nothing is replaced and scannedBytesCanBeCounted() says so.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>

#include "testing/support/sanitizer_build.h"

#if defined(VORNA_TESTING_ADDRESS_SANITIZER) || defined(VORNA_TESTING_THREAD_SANITIZER)
#define VORNA_TESTING_MEMCHR_IS_THE_SANITIZERS 1
#endif

namespace vorna::testing {

inline constexpr bool scannedBytesCanBeCounted() {
#ifdef VORNA_TESTING_MEMCHR_IS_THE_SANITIZERS
    return false;
#else
    return true;
#endif
}

namespace detail {
inline thread_local bool countingScans = false;
inline thread_local std::size_t bytesScanned = 0;
}  // namespace detail

// The bytes memchr looked through while `work` ran on this thread, up to and with each byte
// it found.
template <typename Work>
std::size_t bytesScannedBy(Work&& work) {
    detail::bytesScanned = 0;
    detail::countingScans = true;
    // The compiler takes memchr for a function that touches nothing but the bytes it searches:
    // without the fences it could drop the flag's stores around a search written in `work`.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    detail::countingScans = false;
    return detail::bytesScanned;
}

}  // namespace vorna::testing

#ifndef VORNA_TESTING_MEMCHR_IS_THE_SANITIZERS
// Named apart from the library's declarations of memchr, whose C++ forms differ in constness;
// visible to the shared libraries, the standard library's string searches among them.
extern "C" __attribute__((visibility("default"))) void* vornaTestingCountedMemchr(
    const void* bytes, int byte, std::size_t count) noexcept __asm__("memchr");

extern "C" void* vornaTestingCountedMemchr(const void* bytes, int byte,
                                           std::size_t count) noexcept {
    using Memchr = void* (*)(const void*, int, std::size_t);
    static const auto next = reinterpret_cast<Memchr>(dlsym(RTLD_NEXT, "memchr"));
    void* found = next(bytes, byte, count);
    if (vorna::testing::detail::countingScans) {
        vorna::testing::detail::bytesScanned +=
            found == nullptr ? count
                             : static_cast<std::size_t>(static_cast<const char*>(found) -
                                                        static_cast<const char*>(bytes)) +
                                   1;
    }
    return found;
}
#endif
