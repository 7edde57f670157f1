#include "core/api/disconnect_cause.h"

#include <algorithm>
#include <iterator>

#include "core/runtime/export_guard.h"

namespace {

struct CauseText {
    uint32_t cause;
    const char* text;
};

// Sorted by cause, for a binary search.
constexpr CauseText kCauseTexts[] = {
    {0, "none"},
    {256, "host:broker: internal server failure"},
    {257, "host:broker: generic"},
    {258, "host:broker: session expiry timeout"},
    {259, "host:broker: manual user logout"},
    {260, "host:broker: manual admin disconnect"},
    {261, "host:broker: reconnect"},
    {512, "host:driver: manual user disconnect"},
    {513, "host:driver: incompatible driver version"},
    {514, "host: frontend failure"},
    {515, "host: session resume rejected"},
    {768, "device:OSD: manual user disconnect"},
    {769, "device:GPIO: manual user disconnect"},
    {770, "device:web: manual admin disconnect"},
    {771, "device:broker: disconnect"},
    {772, "device:pwr:sleep disconnect"},
    {773, "device:scard: manual user disconnect"},
    {774, "device:onesign: user disconnect"},
    {1024, "device:internal: SSIG keepalive failure"},
    {1025, "device:internal: media open timeout"},
    {1026, "device:internal: Vorna open timeout"},
    {1027, "device:internal: Vorna lost"},
    {1028, "device:internal: incompatible video driver version"},
    {1029, "device:internal: Failed to find a Vorna encryption algorithm supported by both ends"},
    {1030, "device:internal: SSIG negotiation complete - closing TLS connection"},
    {1031, "device:internal: SSIG closed AES disabled"},
    {1032, "device:internal: SSIG invalid XML sent"},
    {1033, "device:internal: SSIG XML reject to server"},
    {1034, "device:internal: SSIG XML invalid HELLO"},
    {1035, "device:internal: SSIG XML invalid version"},
    {1036, "device:internal: SSIG XML could not receive"},
    {1037, "device:internal: SSIG too many rejects"},
    {1038, ""},
    {1039, ""},
    {1040, ""},
    {1041, ""},
    {1042, ""},
    {1043, ""},
    {1044, "device:internal: SSIG invalid invite OK"},
    {1045, "device:internal: SSIG invite not acceptable"},
    {1088, "device:internal: SSIG failure"},
    {1264, ""},
    {1265, ""},
    {1266, ""},
    {1267, "device:internal: session already in progress"},
    {1280, ""},
    {1281, ""},
    {1282, ""},
    {1283, ""},
    {1536, ""},
    {1537, ""},
};

static_assert(std::is_sorted(std::begin(kCauseTexts), std::end(kCauseTexts),
                             [](const CauseText& a, const CauseText& b) {
                                 return a.cause < b.cause;
                             }));

constexpr uint32_t kResumeRejections[] = {
    QUIL_DISCONNECT_CAUSE_SSIG_XML_REJECT,          QUIL_DISCONNECT_CAUSE_SSIG_XML_INVALID_HELLO,
    QUIL_DISCONNECT_CAUSE_SSIG_XML_INVALID_VERSION, QUIL_DISCONNECT_CAUSE_SSIG_TOO_MANY_REJECTS,
    QUIL_DISCONNECT_CAUSE_SSIG_REJECT_1042,         QUIL_DISCONNECT_CAUSE_SSIG_REJECT_1043,
};

// Indexed by the reconnect-cancel reason.
constexpr uint32_t kReconnectCancelCauses[] = {
    QUIL_DISCONNECT_CAUSE_NONE,
    QUIL_DISCONNECT_CAUSE_RECONNECT_CANCELLED_BY_USER,
    QUIL_DISCONNECT_CAUSE_RESUME_WINDOW_EXPIRED,
    QUIL_DISCONNECT_CAUSE_HOST_RESUME_REJECTED,
};

}  // namespace

const char* quil_disconnect_cause_name(uint32_t cause) {
    const auto* end = std::end(kCauseTexts);
    const auto* it =
        std::lower_bound(std::begin(kCauseTexts), end, cause,
                         [](const CauseText& entry, uint32_t c) { return entry.cause < c; });
    return (it != end && it->cause == cause) ? it->text : "unknown";
}

uint32_t quil_disconnect_cause_from_schan_termination(uint32_t kind) {
    switch (kind) {
        case 3:
            return QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_3;
        case 4:
            return QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_4;
        case 5:
            return QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_5;
        case 6:
            return QUIL_DISCONNECT_CAUSE_SCHAN_TERMINATION_6;
        case 9:
            return QUIL_DISCONNECT_CAUSE_DEVICE_OSD_USER_DISCONNECT;
        default:
            return QUIL_DISCONNECT_CAUSE_VORNA_LOST;
    }
}

bool quil_disconnect_cause_is_resume_rejection(uint32_t cause) {
    return std::find(std::begin(kResumeRejections), std::end(kResumeRejections), cause) !=
           std::end(kResumeRejections);
}

bool quil_disconnect_cause_is_manual_disconnect(uint32_t cause) {
    return cause == QUIL_DISCONNECT_CAUSE_DEVICE_OSD_USER_DISCONNECT ||
           cause == QUIL_DISCONNECT_CAUSE_DEVICE_GPIO_USER_DISCONNECT;
}

uint32_t quil_disconnect_cause_from_reconnect_cancel(uint32_t reason) {
    return reason < std::size(kReconnectCancelCauses) ? kReconnectCancelCauses[reason]
                                                      : QUIL_DISCONNECT_CAUSE_NONE;
}

const char* vorna_disconnect_cause_get_debug_str(uint32_t cause) {
    return vorna::runtime::guardExport(__func__, "unknown",
                                       [&] { return quil_disconnect_cause_name(cause); });
}
