// The one place where an exception stopped at an export is told.
#include "core/runtime/export_guard.h"

#include <cstdarg>
#include <exception>
#include <new>

#include "core/runtime/event_log.h"

namespace vorna::runtime {
namespace {

// Through the log's own writer, not its guarded export: a log that throws drops the line here
// instead of coming back to the guard.
__attribute__((format(printf, 2, 3))) void logExportFailure(int32_t code, const char* format,
                                                            ...) noexcept {
    va_list args;
    va_start(args, format);
    try {
        (void)quil_event_log_message_va(QUIL_EVENT_CAT_CLIENT, QUIL_EVENT_LEVEL_ERROR, code, format,
                                        args);  // a closed log: nothing to tell
    } catch (...) {  // the log cannot take the line either: the result code is all that is left
    }
    va_end(args);
}

int32_t report(const char* function, int32_t code, const char* what) noexcept {
    logExportFailure(code, "%s: stopped by an exception: %s", function, what);
    return code;
}

}  // namespace

int32_t reportExportException(const char* function) noexcept {
    const char* name = function != nullptr ? function : "<export>";
    try {
        throw;
    } catch (const std::bad_alloc& error) {
        return report(name, QUIL_ERR_NO_MEMORY, error.what());
    } catch (const std::exception& error) {
        return report(name, QUIL_ERR_FAILURE, error.what());
    } catch (...) {
        return report(name, QUIL_ERR_FAILURE, "an exception of unknown type");
    }
}

}  // namespace vorna::runtime
