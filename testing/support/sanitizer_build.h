// Which sanitizer this test program is built with, for tests whose measure the sanitizer
// changes (heap counts, stack frames, preloaded libraries). GCC announces a sanitizer with a
// macro, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORNA_TESTING_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNA_TESTING_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VORNA_TESTING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNA_TESTING_THREAD_SANITIZER 1
#endif
#endif

namespace vorna::testing {

#ifdef VORNA_TESTING_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#ifdef VORNA_TESTING_THREAD_SANITIZER
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace vorna::testing
