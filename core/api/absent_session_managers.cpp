#include "core/api/absent_session_managers.h"

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::session {

void logAbsentManager(const char* name) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "%s: not in this build; its channel opens and activates at once", name);
}

AbsentCollaboration::AbsentCollaboration() {
    logAbsentManager("collaboration manager");
}

void AbsentCollaboration::open(std::function<void(uint32_t event)> events) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        events_ = std::move(events);
    }
    open_ = true;
    report(1);
}

void AbsentCollaboration::activate() {
    active_ = true;
    report(2);
}

// Closed before the report: the session checks that a reset collaboration is no longer open.
void AbsentCollaboration::reset() {
    active_ = false;
    open_ = false;
    report(4);
}

void AbsentCollaboration::report(uint32_t event) {
    std::function<void(uint32_t)> events;
    {
        std::lock_guard<std::mutex> lock(lock_);
        events = events_;
    }
    if (events) events(event);
}

}  // namespace vorna::session
