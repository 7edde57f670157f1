// The management system's user messages (event-log category MGMT_SYS) and its built-in values.
#pragma once

#include <cstdint>

enum : uint32_t {
    MGMT_SYS_MSG_BUILD_ID = 4,
    MGMT_SYS_MSG_BUILD_DATE = 5,
    MGMT_SYS_MSG_BOOT_COMPLETE = 12,
    MGMT_SYS_MSG_CONNECTING = 15,
    MGMT_SYS_MSG_CONNECT_TIMEOUT = 16,
    MGMT_SYS_MSG_CONNECTION_DENIED = 17,
    MGMT_SYS_MSG_CONNECTED = 20,
    MGMT_SYS_MSG_SESSION_ACTIVE = 21,
    MGMT_SYS_MSG_DISCONNECTED_BY_USER = 22,
    MGMT_SYS_MSG_SESSION_CLOSED_REMOTELY = 37,
    MGMT_SYS_MSG_SESSION_LOST = 38,
    MGMT_SYS_MSG_COUNT = 82,
};

// The table registered for every language: MGMT_SYS_MSG_COUNT texts, empty where unused.
const char* const* mgmtSysUserMessages();
// Registers the table for languages 0..10; 0 or the event log's refusal.
int32_t registerMgmtSysUserMessages();

// The session tag used when a connect gives none (a build setting).
extern const char* const kDefaultSessionTag;
