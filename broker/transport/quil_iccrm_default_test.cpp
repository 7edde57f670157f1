#include "broker/transport/quil_iccrm.h"

#include <gtest/gtest.h>

#include "broker/transport/smart_card_authenticator.h"
#include "platform/smart_card_fake.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

class DefaultResourceManager : public ::testing::Test {
protected:
    DefaultResourceManager() {
        subsystem_.addReader("Reader A", {{0x3B, 0x00}, [](const std::vector<uint8_t>&) {
                                              return std::vector<uint8_t>{0x01, 0x90, 0x00};
                                          }});
    }
    platform::FakeSmartCardSubsystem subsystem_;
    platform::ScopedProvider<platform::ISmartCardSubsystem> scope_{subsystem_};
    vorna::testing::BrokerLogCapture log_;
};

TEST_F(DefaultResourceManager, PcscCallsReachThePlatformAndCardEdgesAreNotYetThere) {
    const quil_iccrm_api& rm = quil_iccrm_default_api();
    uint64_t context = 0;
    ASSERT_EQ(
        rm.scard_establish_context(rm.context, QUIL_ICCRM_SCOPE_USER, nullptr, nullptr, &context),
        0u);
    quil_iccrm_card card{};
    uint32_t protocol = 0;
    ASSERT_EQ(rm.scard_connect(rm.context, context, "Reader A", QUIL_ICCRM_SHARE_SHARED, 3, &card,
                               &protocol, 0),
              0u);
    EXPECT_EQ(card.card_edge, 0u);
    EXPECT_EQ(protocol, QUIL_ICCRM_PROTOCOL_T1);
    uint32_t count = 7;
    EXPECT_EQ(rm.scard_csp_get_certificate_count(rm.context, &card, &count),
              QUIL_ICCRM_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(count, 0u);
    // No certificate is read and nothing signed: the caller's buffers stay as they were.
    uint8_t buffer[4] = {9, 9, 9, 9};
    uint32_t length = sizeof buffer;
    uint32_t bits = 7;
    uint32_t format = 7;
    EXPECT_EQ(rm.scard_csp_get_certificate(rm.context, &card, 0, buffer, &length, &bits, &format),
              QUIL_ICCRM_E_UNSUPPORTED_FEATURE);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(
        rm.scard_csp_sign_data(rm.context, &card, 0, 2048, 0, data, sizeof data, buffer, &length),
        QUIL_ICCRM_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_EQ(bits, 7u);
    EXPECT_EQ(format, 7u);
    EXPECT_EQ(buffer[0], 9u);
    EXPECT_EQ(rm.scard_disconnect(rm.context, &card, QUIL_ICCRM_LEAVE_CARD), 0u);
    EXPECT_EQ(rm.scard_release_context(rm.context, context), 0u);
}

TEST_F(DefaultResourceManager, AuthenticatorReadsTheAtrAndRelays) {
    SmartCardAuthenticator card("Reader A", 0, "1234", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_EQ(card.atr(), "3B00");
    EXPECT_FALSE(card.is_connected());
    EXPECT_TRUE(log_.contains("Smart card: Invalid certificate index 0"));
    EXPECT_EQ(std::string(card.relay_apdu("00CA000001").c_str()), "019000");
    ASSERT_EQ(subsystem_.sent.size(), 1u);
    EXPECT_EQ(subsystem_.sent[0], (std::vector<uint8_t>{0x00, 0xCA, 0x00, 0x00, 0x01}));
}

}  // namespace
}  // namespace vorna::broker
