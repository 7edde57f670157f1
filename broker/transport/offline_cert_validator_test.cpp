#include "broker/transport/offline_cert_validator.h"

#include "broker/transport/transport_test_support.h"

namespace broker_link::cert_validation {
namespace {

using testing::LogCapture;
using testing::pem;

TEST(OfflineCertValidator, ChainsToTheGivenCa) {
    LogCapture log;
    OfflineCertValidator validator;
    EXPECT_FALSE(validator.validate(pem("leaf")));  // empty list
    EXPECT_TRUE(log.contains("Provided leaf cert failed validation."));
    ASSERT_TRUE(validator.set_ca_pem(pem("root")));
    EXPECT_TRUE(validator.validate(pem("leaf")));
    EXPECT_TRUE(log.contains("Provided leaf cert was validated."));
    EXPECT_FALSE(validator.validate(pem("unknown_ca")));
    EXPECT_FALSE(validator.validate(pem("expired")));
    EXPECT_FALSE(validator.set_ca_pem("no certificate"));
    EXPECT_TRUE(validator.validate(pem("leaf")));  // the list is unchanged
}

TEST(OfflineCertValidator, ACaTextReplacesTheFirstEntry) {
    OfflineCertValidator validator;
    ASSERT_TRUE(validator.set_ca_pem(pem("root")));
    ASSERT_TRUE(validator.set_ca_pem(pem("other_root")));
    EXPECT_FALSE(validator.validate(pem("leaf")));
    ASSERT_TRUE(validator.set_ca_pem(pem("root")));
    EXPECT_TRUE(validator.validate(pem("leaf")));
}

TEST(OfflineCertValidator, AnUnreadableEntryIsPassedOver) {
    Security::cX509_CERT_CHAIN list;
    ASSERT_TRUE(list.set_cert(2, std::string_view(pem("root"))));  // entries 0 and 1 stay empty
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    list.set_cert(1, junk, sizeof junk);
    OfflineCertValidator validator;
    validator.set_ca_list(list);
    EXPECT_TRUE(validator.validate(pem("leaf")));
}

TEST(OfflineCertValidator, CallbackDecides) {
    OfflineCertValidator validator;
    validator.set_ca_list(testing::ca_list({"other_root", "root"}));
    int calls = 0;
    EXPECT_FALSE(validator.validate(
        pem("leaf"), [&](bool verified, X509_STORE_CTX* context, Security::cX509_CERT_CHAIN list) {
            ++calls;
            EXPECT_TRUE(verified);
            EXPECT_NE(context, nullptr);
            EXPECT_EQ(list.size(), 2u);
            return false;
        }));
    EXPECT_TRUE(validator.validate(
        pem("self_signed"),
        [](bool verified, X509_STORE_CTX*, Security::cX509_CERT_CHAIN) { return !verified; }));
    EXPECT_EQ(calls, 1);
}

TEST(OfflineCertValidator, NoPemThrows) {
    LogCapture log;
    OfflineCertValidator validator;
    EXPECT_THROW(validator.validate("garbage"), std::runtime_error);
    EXPECT_TRUE(log.contains("Provided leaf cert string cannot be loaded into a PEM object."));
}

}  // namespace
}  // namespace broker_link::cert_validation
