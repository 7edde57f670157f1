// Keeps C++ exceptions inside the core library. Every exported function runs its body through
// guardExport: whatever the code below it throws becomes a log line naming the export and a
// result code, so an application never sees an exception (or a termination) at the C boundary.
//
//   int32_t vorna_thing_do(int32_t x) {
//       return vorna::runtime::guardExport(__func__, [&] { return doThing(x); });
//   }
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/runtime/quil_result.h"

namespace vorna::runtime {

// Only inside a catch block: logs the exception being handled under the export's name and
// returns its result code, QUIL_ERR_NO_MEMORY for an allocation failure, else QUIL_ERR_FAILURE.
int32_t reportExportException(const char* function) noexcept;

// For a body returning a result code (the caught exception's code is returned) or nothing (the
// exception is only logged).
template <typename Body, typename Result = std::invoke_result_t<Body&>>
std::conditional_t<std::is_void_v<Result>, void, int32_t> guardExport(const char* function,
                                                                      Body&& body) noexcept {
    static_assert(
        std::is_void_v<Result> || std::is_same_v<Result, int32_t> || std::is_enum_v<Result>,
        "a body returning a value other than a result code names its failure value");
    try {
        return body();
    } catch (...) {
        const int32_t code = reportExportException(function);
        if constexpr (!std::is_void_v<Result>) {
            return code;
        }
    }
}

// For a body returning any other value: `onFailure` is returned when it throws.
template <typename Body>
std::invoke_result_t<Body&> guardExport(const char* function, std::invoke_result_t<Body&> onFailure,
                                        Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        (void)reportExportException(function);  // the failure value stands for the code
        return onFailure;
    }
}

}  // namespace vorna::runtime
