// Disconnect causes: why a session ended or failed to open, their debug texts, and the
// causes the session machine derives from other outcomes.
#pragma once

#include <cstdint>

#include "core/runtime/vorna_export.h"

// The causes this library produces or interprets itself; every other code comes from the
// signalling layer, the data transport or the host and is passed through unchanged.
enum quil_disconnect_cause : uint32_t {
    QUIL_DISCONNECT_CAUSE_NONE = 0,
    QUIL_DISCONNECT_CAUSE_HOST_RESUME_REJECTED = 515,
    QUIL_DISCONNECT_CAUSE_DEVICE_OSD_USER_DISCONNECT =
        768,  // application's disconnect, session active
    QUIL_DISCONNECT_CAUSE_DEVICE_GPIO_USER_DISCONNECT =
        769,  // application's disconnect while launching
    QUIL_DISCONNECT_CAUSE_VORNA_OPEN_TIMEOUT = 1026,
    QUIL_DISCONNECT_CAUSE_VORNA_LOST = 1027,
    QUIL_DISCONNECT_CAUSE_NO_COMMON_CIPHER = 1029,
    QUIL_DISCONNECT_CAUSE_SSIG_CLOSED_AES_DISABLED = 1031,
    QUIL_DISCONNECT_CAUSE_SSIG_INVALID_XML_SENT = 1032,  // also: unusable broker session key
    QUIL_DISCONNECT_CAUSE_SSIG_XML_REJECT = 1033,
    QUIL_DISCONNECT_CAUSE_SSIG_XML_INVALID_HELLO = 1034,
    QUIL_DISCONNECT_CAUSE_SSIG_XML_INVALID_VERSION = 1035,
    QUIL_DISCONNECT_CAUSE_SSIG_TOO_MANY_REJECTS = 1037,
    QUIL_DISCONNECT_CAUSE_SSIG_REJECT_1042 = 1042,
    QUIL_DISCONNECT_CAUSE_SSIG_REJECT_1043 = 1043,
    QUIL_DISCONNECT_CAUSE_SSIG_INVITE_NOT_ACCEPTABLE = 1045,  // also: gateway connect failed
    QUIL_DISCONNECT_CAUSE_DISCONNECT_FAILED = 1264,
    QUIL_DISCONNECT_CAUSE_RECONNECT_CANCELLED_BY_USER = 1265,
    QUIL_DISCONNECT_CAUSE_RESUME_WINDOW_EXPIRED = 1266,
    QUIL_DISCONNECT_CAUSE_SESSION_IN_PROGRESS =
        1267,  // a connect refused: a session is open or opening
    QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_3 = 1280,
    QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_4 = 1281,
    QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_5 = 1282,
    QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_6 = 1283,  // also: connect without parameter text
    QUIL_DISCONNECT_CAUSE_HOST_SWITCH_USER = 1537,
};

// Reasons for cancelling a reconnection.
enum quil_reconnect_cancel_reason : uint32_t {
    QUIL_RECONNECT_CANCEL_UNKNOWN = 0,
    QUIL_RECONNECT_CANCEL_BY_USER = 1,
    QUIL_RECONNECT_CANCEL_RESUME_TIMEOUT = 2,
    QUIL_RECONNECT_CANCEL_REJECTED_BY_PEER = 3,
};

// The fixed debug text of a cause: never null, never ending in a line feed; "unknown" for
// a code outside the table.
const char* quil_disconnect_cause_name(uint32_t cause);

// The cause of a secure-channel termination kind: 3..6 -> 1280..1283, 9 -> 768, else 1027.
uint32_t quil_disconnect_cause_from_schan_termination(uint32_t kind);

// True for the signalling rejections that count as the host rejecting a session resume.
bool quil_disconnect_cause_is_resume_rejection(uint32_t cause);

// True for the causes of a manual disconnect, which also end reconnecting mode.
bool quil_disconnect_cause_is_manual_disconnect(uint32_t cause);

// The cause reported when a reconnection ends with `reason`; 0 for an unknown reason.
uint32_t quil_disconnect_cause_from_reconnect_cancel(uint32_t reason);

// Export: the same text as quil_disconnect_cause_name.
VORNA_EXPORT const char* vorna_disconnect_cause_get_debug_str(uint32_t cause);
