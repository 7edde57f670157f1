#include "broker/protocol/broker_error_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorna::broker::client {
namespace {

TEST(BrokerErrorNames, EveryNamedCodeHasItsNameAndTheRestAreUnknown) {
    const struct {
        std::uint32_t code;
        const char* name;
    } named[] = {
        {0, "ERROR_CODE_NONE"},
        {1, "ERROR_CODE_INVALID_PARAMS"},
        {5, "ERROR_CODE_INVALID_STATE"},
        {9, "ERROR_CODE_CONNECT_TLS_HANDSHAKE_FAILED"},
        {15, "ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE"},
        {16, "ERROR_CODE_PROTOCOL_MANGLED_RESPONSE"},
        {28, "ERROR_CODE_PROTOCOL_CM_FAILED"},
        {29, "ERROR_CODE_PROTOCOL_GENERIC"},
        {30, "ERROR_CODE_AUTH_BLOCKED"},
        {34, "ERROR_CODE_AUTH_FAILED_EXPIRED_PASSWORD"},
        {42, "ERROR_CODE_AUTH_FAILED_OAUTH_TOKEN_SCOPE"},
        {43, "ERROR_CODE_AUTH_CERTIFICATE_REJECTED"},
        {47, "ERROR_CODE_VM_LIST_NO_ENTITLEMENT"},
        {48, "ERROR_CODE_VM_LIST_NO_USER"},
        {49, "ERROR_CODE_CONNECT_DESKTOP_INVALID_PARAMETER"},
        {50, "ERROR_CODE_CONNECT_DESKTOP_NO_USER"},
        {52, "ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE"},
        {53, "ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED"},
        {57, "ERROR_CODE_SESSION_PROVISION_TIMEOUT"},
        {58, "ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED"},
        {61, "ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION"},
    };
    for (const auto& entry : named) {
        EXPECT_STREQ(broker_error_code_name(static_cast<BrokerResult::eERROR_CODE>(entry.code)),
                     entry.name)
            << entry.code;
    }
    // Codes without a name text, and values past the last code.
    for (const std::uint32_t code :
         {44u, 45u, 46u, 51u, 54u, 55u, 56u, 59u, 60u, 62u, 63u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(broker_error_code_name(static_cast<BrokerResult::eERROR_CODE>(code)),
                     "UNKNOWN")
            << code;
    }
}

TEST(BrokerErrorNames, NoTwoCodesShareAName) {
    std::set<std::string> names;
    int named = 0;
    for (std::uint32_t code = 0; code <= 62; ++code) {
        const std::string name =
            broker_error_code_name(static_cast<BrokerResult::eERROR_CODE>(code));
        if (name == "UNKNOWN") continue;
        ++named;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(name.rfind("ERROR_CODE_", 0), 0u) << name;
    }
    EXPECT_EQ(named, 53);  // 0 to 43, 47 to 50, 52, 53, 57, 58 and 61
}

}  // namespace
}  // namespace vorna::broker::client
