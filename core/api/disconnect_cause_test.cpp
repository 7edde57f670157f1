#include "core/api/disconnect_cause.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

struct NamedCause {
    uint32_t cause;
    const char* text;
};

TEST(DisconnectCause, NamesFromTheTable) {
    const NamedCause cases[] = {
        {0, "none"},
        {256, "host:broker: internal server failure"},
        {261, "host:broker: reconnect"},
        {515, "host: session resume rejected"},
        {768, "device:OSD: manual user disconnect"},
        {774, "device:onesign: user disconnect"},
        {1027, "device:internal: Vorna lost"},
        {1029,
         "device:internal: Failed to find a Vorna encryption algorithm supported by both ends"},
        {1037, "device:internal: SSIG too many rejects"},
        {1038, ""},
        {1043, ""},
        {1045, "device:internal: SSIG invite not acceptable"},
        {1088, "device:internal: SSIG failure"},
        {1266, ""},
        {1267, "device:internal: session already in progress"},
        {1283, ""},
        {1537, ""},
        {1, "unknown"},
        {262, "unknown"},
        {1046, "unknown"},
        {1100, "unknown"},
        {1538, "unknown"},
        {2000, "unknown"},
        {0xFFFFFFFFu, "unknown"},
    };
    for (const NamedCause& c : cases) {
        EXPECT_STREQ(quil_disconnect_cause_name(c.cause), c.text) << c.cause;
        EXPECT_STREQ(vorna_disconnect_cause_get_debug_str(c.cause), c.text) << c.cause;
    }
}

TEST(DisconnectCause, TextsAreStableAndHaveNoLineFeed) {
    for (uint32_t cause = 0; cause < 2048; ++cause) {
        const char* text = quil_disconnect_cause_name(cause);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, quil_disconnect_cause_name(cause));  // the same static text every call
        EXPECT_EQ(std::strchr(text, '\n'), nullptr) << cause;
    }
}

TEST(DisconnectCause, SecureChannelTerminationKinds) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1027}, {1, 1027}, {2, 1027}, {3, 1280}, {4, 1281},  {5, 1282},
        {6, 1283}, {7, 1027}, {8, 1027}, {9, 768},  {10, 1027}, {0xFFFFFFFFu, 1027},
    };
    for (const auto& [kind, cause] : cases) {
        EXPECT_EQ(quil_disconnect_cause_from_schan_termination(kind), cause) << kind;
    }
}

TEST(DisconnectCause, ResumeRejectionsAndManualDisconnects) {
    for (uint32_t cause = 0; cause < 2048; ++cause) {
        const bool rejection = cause == 1033 || cause == 1034 || cause == 1035 || cause == 1037 ||
                               cause == 1042 || cause == 1043;
        EXPECT_EQ(quil_disconnect_cause_is_resume_rejection(cause), rejection) << cause;
        EXPECT_EQ(quil_disconnect_cause_is_manual_disconnect(cause), cause == 768 || cause == 769)
            << cause;
    }
}

TEST(DisconnectCause, ReconnectCancelReasons) {
    EXPECT_EQ(quil_disconnect_cause_from_reconnect_cancel(QUIL_RECONNECT_CANCEL_UNKNOWN), 0u);
    EXPECT_EQ(quil_disconnect_cause_from_reconnect_cancel(QUIL_RECONNECT_CANCEL_BY_USER), 1265u);
    EXPECT_EQ(quil_disconnect_cause_from_reconnect_cancel(QUIL_RECONNECT_CANCEL_RESUME_TIMEOUT),
              1266u);
    EXPECT_EQ(quil_disconnect_cause_from_reconnect_cancel(QUIL_RECONNECT_CANCEL_REJECTED_BY_PEER),
              515u);
    EXPECT_EQ(quil_disconnect_cause_from_reconnect_cancel(4), 0u);
}

}  // namespace
