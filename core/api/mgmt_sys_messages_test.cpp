// The management system's user messages: the texts its reports log, and their registration for
// every language the event log knows.
#include "core/api/mgmt_sys_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace {

struct MessageText {
    uint32_t id;
    const char* text;
};
constexpr MessageText kTexts[] = {
    {MGMT_SYS_MSG_BUILD_ID, "Software Build ID: %s"},
    {MGMT_SYS_MSG_BUILD_DATE, "Software Build date: %s %s"},
    {MGMT_SYS_MSG_BOOT_COMPLETE, "Boot-up complete"},
    {MGMT_SYS_MSG_CONNECTING, "Connecting with host (%s, %02X-%02X-%02X-%02X-%02X-%02X)"},
    {MGMT_SYS_MSG_CONNECT_TIMEOUT, "Connect timeout (%s, %02X-%02X-%02X-%02X-%02X-%02X)"},
    {MGMT_SYS_MSG_CONNECTION_DENIED, "Connection denied (%s, %02X-%02X-%02X-%02X-%02X-%02X)"},
    {MGMT_SYS_MSG_CONNECTED, "CONNECTED (%s, %02X-%02X-%02X-%02X-%02X-%02X)"},
    {MGMT_SYS_MSG_SESSION_ACTIVE, "SESSION ACTIVE"},
    {MGMT_SYS_MSG_DISCONNECTED_BY_USER, "Disconnected by user."},
    {MGMT_SYS_MSG_SESSION_CLOSED_REMOTELY, "Session closed remotely!"},
    {MGMT_SYS_MSG_SESSION_LOST, "Session lost!"},
};

std::string expectedText(uint32_t id) {
    for (const MessageText& entry : kTexts) {
        if (entry.id == id) return entry.text;
    }
    return "";
}

TEST(MgmtSysMessages, EveryIdHasItsTextAndTheUnusedOnesAreEmpty) {
    const char* const* table = mgmtSysUserMessages();
    for (uint32_t id = 0; id < MGMT_SYS_MSG_COUNT; ++id) {
        SCOPED_TRACE(id);
        ASSERT_NE(table[id], nullptr);
        EXPECT_EQ(std::string(table[id]), expectedText(id));
    }
}

TEST(MgmtSysMessages, TheTableReplacesWhatAnyLanguageHadBefore) {
    static const std::array<const char*, MGMT_SYS_MSG_COUNT> standIn = [] {
        std::array<const char*, MGMT_SYS_MSG_COUNT> texts{};
        texts.fill("stand-in");
        return texts;
    }();
    for (int32_t language = 0; language <= QUIL_EVENT_LANGUAGE_MAX; ++language) {
        ASSERT_EQ(quil_event_register_user_msg_lut(QUIL_EVENT_CAT_MGMT_SYS, language,
                                                   standIn.data(), MGMT_SYS_MSG_COUNT),
                  QUIL_OK);
    }
    ASSERT_EQ(registerMgmtSysUserMessages(), QUIL_OK);
    const char* const* table = mgmtSysUserMessages();
    for (int32_t language = 0; language <= QUIL_EVENT_LANGUAGE_MAX; ++language) {
        SCOPED_TRACE(language);
        ASSERT_EQ(quil_event_set_language(static_cast<uint32_t>(language)), QUIL_OK);
        EXPECT_STREQ(quil_event_get_user_msg(QUIL_EVENT_CAT_MGMT_SYS, MGMT_SYS_MSG_SESSION_LOST),
                     "Session lost!");
        // Every id of the table is known, the unused ones as empty texts, the last one too.
        for (uint32_t id = 0; id < MGMT_SYS_MSG_COUNT; ++id) {
            EXPECT_STREQ(quil_event_get_user_msg(QUIL_EVENT_CAT_MGMT_SYS, id), table[id]) << id;
        }
    }
    ASSERT_EQ(quil_event_set_language(0), QUIL_OK);
}

}  // namespace
