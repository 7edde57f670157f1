#include "testing/support/default_client_offer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorna::testing {
namespace {

// A client given its versions, groups, schemes and suites is read back exactly, in its order.
TEST(ClientOfferTest, TheHelloIsReadAsTheClientWasConfigured) {
    const ClientOffer offer = clientOffer([](SSL_CTX* ctx) {
        ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
        ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), 1);
        ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519:P-256"), 1);
        ASSERT_EQ(SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA256:rsa_pss_rsae_sha256"), 1);
        ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256"), 1);
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256"), 1);
    });
    EXPECT_EQ(offer.versions, (std::vector<uint16_t>{0x0304, 0x0303}));
    EXPECT_EQ(offer.groups, (std::vector<uint16_t>{0x001d, 0x0017}));
    EXPECT_EQ(offer.signatureSchemes, (std::vector<uint16_t>{0x0403, 0x0804}));
    // The signalling value that marks secure renegotiation rides among the suites.
    EXPECT_EQ(offer.ciphers,
              (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                        "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"}));
}

TEST(ClientOfferTest, ANeedIsMetExactlyWhenTheDefaultsOfferIt) {
    const ClientOffer& offer = defaultClientOffer();
    ASSERT_FALSE(offer.versions.empty());
    ASSERT_FALSE(offer.groups.empty());
    ASSERT_FALSE(offer.signatureSchemes.empty());
    ASSERT_FALSE(offer.ciphers.empty());
    EXPECT_EQ(unmetByDefaults({}), std::nullopt);
    EXPECT_EQ(unmetByDefaults(offersVersion(offer.versions.front(), "first")), std::nullopt);
    EXPECT_EQ(unmetByDefaults(offersGroup(offer.groups.front(), "first")), std::nullopt);
    EXPECT_EQ(unmetByDefaults(offersSignatureScheme(offer.signatureSchemes.back(), "last")),
              std::nullopt);
    EXPECT_EQ(unmetByDefaults(offersCipher(offer.ciphers.front().c_str())), std::nullopt);
    EXPECT_EQ(unmetByDefaults(offersVersion(0x0300, "SSL 3.0")),
              "a client on this system's OpenSSL defaults offers no SSL 3.0");
    EXPECT_EQ(unmetByDefaults(offersGroup(0xfefe, "a private group")),
              "a client on this system's OpenSSL defaults offers no group a private group");
    EXPECT_EQ(unmetByDefaults(offersSignatureScheme(0xfefe, "a private scheme")),
              "a client on this system's OpenSSL defaults offers no scheme a private scheme");
    EXPECT_EQ(unmetByDefaults(offersCipher("NO-SUCH-SUITE")),
              "a client on this system's OpenSSL defaults offers no suite NO-SUCH-SUITE");
}

TEST(ClientOfferTest, TheSharedSuitesKeepTheListsOrderAndDropWhatTheServerLacks) {
    // Two suites of the system's defaults, which a client and a server on them both have.
    const std::vector<std::string>& defaults = defaultClientOffer().ciphers;
    ASSERT_GE(defaults.size(), 2u);
    const std::string first = defaults[0];
    const std::string second = defaults[1];
    EXPECT_EQ(sharedWithDefaultServer("NO-SUCH-SUITE:" + second + ":ALSO-NONE:" + first),
              second + ":" + first);
    EXPECT_EQ(sharedWithDefaultServer(first + ":" + second), first + ":" + second);
    EXPECT_EQ(sharedWithDefaultServer(""), "");
}

// A suite the client would not offer, for the version its floor leaves out, is not shared.
TEST(ClientOfferTest, ASuiteOfAVersionTheClientLeavesOutIsNotShared) {
    const bool tls12 = unmetByDefaults(offersVersion(TLS1_2_VERSION, "TLS 1.2")) == std::nullopt;
    const std::string shared =
        sharedWithDefaultServer("TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(shared.find("ECDHE-ECDSA-AES128-GCM-SHA256") != std::string::npos, tls12) << shared;
}

}  // namespace
}  // namespace vorna::testing
