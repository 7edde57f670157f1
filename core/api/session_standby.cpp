// Standby requests: the image and audio streams paused at the host (mask bits 1 and 2).
// One request runs at a time; one more waits in a single slot, where a newer request
// replaces it.
#include "core/api/mgmt_sess_impl.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::session {

void MgmtSess::Impl::saveStandbyRequest(uint32_t mask) {
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Saving standby request message (mask: 0x%x)", mask);
    rec_.savedStandbyMask = mask;
    rec_.standbySaved = true;
}

void MgmtSess::Impl::clearStandby() {
    rec_.standbyStatus = 0;
    rec_.standbyPending = 0;
    rec_.standbyInProgressMask = 0;
    rec_.savedStandbyMask = 0;
    rec_.standbySaved = false;
}

// Keeps the current standby mode as a request for the resumed session.
void MgmtSess::Impl::saveStandbyModeForReconnect() {
    if ((rec_.standbyStatus != 0 || rec_.standbyPending != 0) && !rec_.standbySaved) {
        rec_.savedStandbyMask =
            rec_.standbyPending != 0 ? rec_.standbyInProgressMask : rec_.standbyStatus;
        rec_.standbySaved = true;
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Saving current standby mode - mask 0x%X",
                 "MgmtSess::Impl::open_processing", rec_.savedStandbyMask);
    }
    rec_.standbyStatus = 0;
    rec_.standbyPending = 0;
    rec_.standbyInProgressMask = 0;
}

int32_t MgmtSess::Impl::processStandbyRequest(uint32_t mask) {
    if (rec_.standbyPending != 0 || rec_.standbySaved) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "process_standby_request: previous standby request is in progress.  Queueing "
                 "request (mask 0x%x)",
                 mask);
        rec_.savedStandbyMask = mask;
        rec_.standbySaved = true;
        return QUIL_OK;
    }
    int32_t result = QUIL_OK;
    if ((mask & QUIL_MGMT_SESS_STANDBY_IMG) != (rec_.standbyStatus & QUIL_MGMT_SESS_STANDBY_IMG)) {
        const bool enter = (mask & QUIL_MGMT_SESS_STANDBY_IMG) != 0;
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 enter ? "process_standby_request: putting IMG manager into standby mode"
                       : "process_standby_request: resuming IMG manager from standby");
        int32_t sent = m_.imaging->sendStandbyRequest(enter);
        if (sent != QUIL_OK) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, sent,
                     "process_standby_request: standby change request to IMG manager failed");
            result = sent;
        } else {
            rec_.standbyPending += QUIL_MGMT_SESS_STANDBY_IMG;
        }
    }
    if ((mask & QUIL_MGMT_SESS_STANDBY_HDA) != (rec_.standbyStatus & QUIL_MGMT_SESS_STANDBY_HDA)) {
        const bool enter = (mask & QUIL_MGMT_SESS_STANDBY_HDA) != 0;
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 enter ? "process_standby_request: putting HDA manager into standby mode"
                       : "process_standby_request: resuming HDA manager from standby");
        int32_t sent = m_.audio->processStandbyRequest(!enter);
        if (sent != QUIL_OK) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, sent,
                     "process_standby_request: standby change request to HDA manager failed");
            result = sent;
        } else {
            rec_.standbyPending += QUIL_MGMT_SESS_STANDBY_HDA;
        }
    }
    if (rec_.standbyPending != 0) {
        rec_.standbyInProgressMask = mask;
    } else {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "process_standby_request: session is already in the requested standby mode (0x%X)",
                 rec_.standbyStatus);
        completeStandbyRequest();
    }
    return result;
}

void MgmtSess::Impl::processStandbyResponse(const SessionEvent& event) {
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
             "OPEN.ACTIVE: standby on/off response message (event type: %d) received",
             static_cast<int>(event.id));
    if (rec_.standbyPending == 0) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NOT_INIT,
                 "process_standby_response: standby request not found");
        return;
    }
    struct Answer {
        uint32_t id;
        uint32_t bit;
        bool on;
        const char* text;
    };
    static constexpr Answer kAnswers[] = {
        {EVENT_IMG_STANDBY_ON, QUIL_MGMT_SESS_STANDBY_IMG, true,
         "process_standby_response: IMG manager is in standby"},
        {EVENT_IMG_STANDBY_OFF, QUIL_MGMT_SESS_STANDBY_IMG, false,
         "process_standby_response: IMG manager is no longer in standby"},
        {EVENT_HDA_STANDBY_ON, QUIL_MGMT_SESS_STANDBY_HDA, true,
         "process_standby_response: HDA manager is in standby"},
        {EVENT_HDA_STANDBY_OFF, QUIL_MGMT_SESS_STANDBY_HDA, false,
         "process_standby_response: HDA manager is no longer in standby"},
    };
    for (const Answer& answer : kAnswers) {
        if (answer.id != event.id) continue;
        if (answer.on) {
            rec_.standbyStatus |= answer.bit;
        } else {
            rec_.standbyStatus &= ~answer.bit;
        }
        rec_.standbyPending &= ~answer.bit;
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s", answer.text);
    }
    if (rec_.standbyPending == 0) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "process_standby_response: all affected managers have responsed to the standby "
                 "request");
        completeStandbyRequest();
    }
}

void MgmtSess::Impl::completeStandbyRequest() {
    if (rec_.standbySaved) {
        rec_.standbySaved = false;
        const uint32_t next = rec_.savedStandbyMask;
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "complete_standby_request: process the next standby request with mask 0x%X", next);
        processStandbyRequest(next);
        return;
    }
    uint32_t status = rec_.standbyStatus;
    report(QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, &status);
}

// At transition 34: a request made before the session was active is carried out now.
void MgmtSess::Impl::runSavedStandbyRequest() {
    if (!rec_.standbySaved) return;
    rec_.standbySaved = false;
    const uint32_t mask = rec_.savedStandbyMask;
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Processing pending standby request - mask 0x%X",
             "MgmtSess::Impl::open_media_activation_processing", mask);
    processStandbyRequest(mask);
}

}  // namespace vorna::session
