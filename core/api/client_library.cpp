#include "core/api/client_library.h"

#include <memory>
#include <mutex>

#include "core/runtime/event_log.h"

namespace vorna::api {
namespace {

std::mutex gLoggerLock;
std::unique_ptr<vorna::logging::LoggerBase> gLogger;

}  // namespace

vorna::logging::LoggerBase* libraryLogger() {
    std::lock_guard lock(gLoggerLock);
    return gLogger.get();
}

void ensureLibraryLogger() {
    std::lock_guard lock(gLoggerLock);
    if (!gLogger) {
        gLogger = vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_CLIENT);
    }
}

void destroyLibraryLogger() {
    std::lock_guard lock(gLoggerLock);
    gLogger.reset();
}

}  // namespace vorna::api
