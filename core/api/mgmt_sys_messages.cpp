#include "core/api/mgmt_sys_messages.h"

#include <array>

#include "core/runtime/event_log.h"

#ifndef VORNA_DEFAULT_SESSION_TAG
#define VORNA_DEFAULT_SESSION_TAG "tzk9"
#endif

const char* const kDefaultSessionTag = VORNA_DEFAULT_SESSION_TAG;

namespace {

constexpr const char* messageTable(uint32_t id) {
    switch (id) {
        case MGMT_SYS_MSG_BUILD_ID:
            return "Software Build ID: %s";
        case MGMT_SYS_MSG_BUILD_DATE:
            return "Software Build date: %s %s";
        case MGMT_SYS_MSG_BOOT_COMPLETE:
            return "Boot-up complete";
        case MGMT_SYS_MSG_CONNECTING:
            return "Connecting with host (%s, %02X-%02X-%02X-%02X-%02X-%02X)";
        case MGMT_SYS_MSG_CONNECT_TIMEOUT:
            return "Connect timeout (%s, %02X-%02X-%02X-%02X-%02X-%02X)";
        case MGMT_SYS_MSG_CONNECTION_DENIED:
            return "Connection denied (%s, %02X-%02X-%02X-%02X-%02X-%02X)";
        case MGMT_SYS_MSG_CONNECTED:
            return "CONNECTED (%s, %02X-%02X-%02X-%02X-%02X-%02X)";
        case MGMT_SYS_MSG_SESSION_ACTIVE:
            return "SESSION ACTIVE";
        case MGMT_SYS_MSG_DISCONNECTED_BY_USER:
            return "Disconnected by user.";
        case MGMT_SYS_MSG_SESSION_CLOSED_REMOTELY:
            return "Session closed remotely!";
        case MGMT_SYS_MSG_SESSION_LOST:
            return "Session lost!";
        default:
            return "";
    }
}

}  // namespace

const char* const* mgmtSysUserMessages() {
    static const auto table = [] {
        std::array<const char*, MGMT_SYS_MSG_COUNT> texts{};
        for (uint32_t id = 0; id < MGMT_SYS_MSG_COUNT; ++id) texts[id] = messageTable(id);
        return texts;
    }();
    return table.data();
}

int32_t registerMgmtSysUserMessages() {
    for (int32_t language = 0; language <= QUIL_EVENT_LANGUAGE_MAX; ++language) {
        const int32_t result = quil_event_register_user_msg_lut(
            QUIL_EVENT_CAT_MGMT_SYS, language, mgmtSysUserMessages(), MGMT_SYS_MSG_COUNT);
        if (result != 0) return result;
    }
    return 0;
}
