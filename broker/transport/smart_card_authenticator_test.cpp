#include "broker/transport/smart_card_authenticator.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "testing/fakes/iccrm_fake.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using ::vorna::testing::FakeIccResourceManager;

constexpr const char* kReader = "Fake Reader 0";

class SmartCardAuthenticatorTest : public ::testing::Test {
protected:
    SmartCardAuthenticatorTest() {
        FakeIccResourceManager::Card card = FakeIccResourceManager::userCard("Card User");
        card.apdu = [](const std::vector<uint8_t>& command) {
            if (command.size() >= 2 && command[1] == 0xB0)
                return std::vector<uint8_t>{0xCA, 0xFE, 0x90, 0x00};
            return std::vector<uint8_t>{0x90, 0x00};
        };
        rm_.insert(kReader, std::move(card));
        rm_.insert("Empty Reader", {});
    }

    std::unique_ptr<SmartCardAuthenticator> open(const std::string& pin, uint32_t index = 0,
                                                 const char* reader = kReader) {
        return std::make_unique<SmartCardAuthenticator>(rm_.api(), reader, index, pin,
                                                        QUIL_ICCRM_SHARE_SHARED);
    }

    void expectPinNeverLogged(const std::string& pin) {
        for (const auto& line : log_.lines())
            EXPECT_EQ(line.text.find(pin), std::string::npos) << line.text;
    }

    vorna::testing::BrokerLogCapture log_;
    FakeIccResourceManager rm_;
};

TEST_F(SmartCardAuthenticatorTest, OpensTheCardReadsAtrAndCertificateAndVerifiesThePin) {
    auto card = open("123456");
    EXPECT_TRUE(card->is_connected());
    EXPECT_EQ(card->atr(), "3B8A80010F");
    EXPECT_EQ(card->pin_counter(), 3u);
    ASSERT_FALSE(card->certificate().empty());

    BIO* bio =
        BIO_new_mem_buf(card->certificate().data(), static_cast<int>(card->certificate().size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(x509, nullptr);
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    EXPECT_EQ(std::vector<uint8_t>(der, der + length), rm_.card(kReader)->certificates[0].der);
    OPENSSL_free(der);
    X509_free(x509);
    BIO_free(bio);
    EXPECT_EQ(rm_.verifiedPins, std::vector<std::string>{"123456"});
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SmartCardAuthenticatorTest, ReleasesCardAndContextWithoutResetting) {
    open("123456").reset();
    EXPECT_EQ(rm_.connectedCards, 0);
    EXPECT_EQ(rm_.openContexts, 0);
    EXPECT_EQ(rm_.disconnectDispositions, std::vector<uint32_t>{QUIL_ICCRM_LEAVE_CARD});
}

struct OpenFailureCase {
    const char* name;
    std::function<void(FakeIccResourceManager&)> arrange;
    const char* reader;
    uint32_t index;
    const char* logLine;
    bool certificateRead;
};

TEST_F(SmartCardAuthenticatorTest, EachOpeningStepFailsCleanly) {
    const OpenFailureCase cases[] = {
        {"context", [](auto& rm) { rm.establishError = 0x8010001D; }, kReader, 0,
         "Smart card: Failed to establish context with error 0x8010001D", false},
        {"no card", [](auto&) {}, "Empty Reader", 0,
         "Smart card: Failed to connect with error 0x8010000C", false},
        {"unknown reader", [](auto&) {}, "Nowhere", 0,
         "Smart card: Failed to connect with error 0x80100009", false},
        {"atr", [](auto& rm) { rm.attribError = 0x80100016; }, kReader, 0,
         "Smart card: Failed to get ATR with error 0x80100016", false},
        {"index", [](auto&) {}, kReader, 1, "Smart card: Invalid certificate index 1", false},
        {"count", [](auto& rm) { rm.countError = 0x80100022; }, kReader, 0,
         "Smart card: Invalid certificate index 0", false},
        {"format", [](auto& rm) { rm.card(kReader)->certificates[0].format = 1; }, kReader, 0,
         "Smart card: Failed to get certificate with error 0x0 and format 1", false},
        {"not der",
         [](auto& rm) {
             rm.card(kReader)->certificates[0].der = {0x30, 0x03, 0x02, 0x01, 0x01};
         },
         kReader, 0, "Smart card: Failed to get certificate", false},
        {"wrong pin", [](auto& rm) { rm.card(kReader)->pin = "999999"; }, kReader, 0,
         "Smart card: Failed to verify the pin with error 0x8010006B", true},
    };
    for (const auto& c : cases) {
        FakeIccResourceManager rm;
        rm.insert(kReader, FakeIccResourceManager::userCard("x", 1024));
        rm.insert("Empty Reader", {});
        c.arrange(rm);
        log_.clear();
        {
            SmartCardAuthenticator auth(rm.api(), c.reader, c.index, "123456",
                                        QUIL_ICCRM_SHARE_SHARED);
            EXPECT_FALSE(auth.is_connected()) << c.name;
            EXPECT_EQ(!auth.certificate().empty(), c.certificateRead) << c.name;
            ASSERT_EQ(log_.lines().size(), 1u) << c.name;
            EXPECT_EQ(log_.lines()[0].text, c.logLine) << c.name;
            EXPECT_EQ(log_.lines()[0].level, 3);
            EXPECT_EQ(log_.lines()[0].code, 0);
        }
        EXPECT_EQ(rm.openContexts, 0) << c.name;
        EXPECT_EQ(rm.connectedCards, 0) << c.name;
    }
    expectPinNeverLogged("123456");
}

// An opening that runs out of memory part-way gives the context and the card back: the
// exception leaves the constructor, so no destructor is there to release them, and a card held
// exclusively would stay locked to every other program until this one ends.
TEST_F(SmartCardAuthenticatorTest, AnOpeningOutOfMemoryReleasesCardAndContext) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizers' allocator takes the place of the counted one";
    }
    FakeIccResourceManager rm;
    rm.insert(kReader, FakeIccResourceManager::userCard("x", 1024));
    // The fake's own records of a call are made before it counts the call as done.
    rm.shareModes.reserve(4);
    rm.verifiedPins.reserve(4);
    rm.disconnectDispositions.reserve(4);
    bool failedOnce = false;
    for (long nth = 1; nth < 10000; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        rm.shareModes.clear();
        rm.verifiedPins.clear();
        rm.disconnectDispositions.clear();
        bool opened = false;
        vorna::testing::failAllocationNumber(nth);
        try {
            SmartCardAuthenticator auth(rm.api(), kReader, 0, "123456", QUIL_ICCRM_SHARE_EXCLUSIVE);
            opened = true;
        } catch (const std::bad_alloc&) {
        }
        const bool failed = vorna::testing::stopFailingAllocations();
        ASSERT_EQ(rm.openContexts, 0);
        ASSERT_EQ(rm.connectedCards, 0);
        if (!failed) {
            EXPECT_TRUE(opened);
            break;
        }
        failedOnce = failedOnce || !opened;
    }
    EXPECT_TRUE(failedOnce);
}

TEST_F(SmartCardAuthenticatorTest, RelaysApdusAndReturnsTheStatusWordLast) {
    auto card = open("123456");
    EXPECT_EQ(std::string(card->relay_apdu("00b0000002").c_str()), "CAFE9000");
    EXPECT_EQ(std::string(card->relay_apdu("00A4040000").c_str()), "9000");
    ASSERT_EQ(rm_.transmitted.size(), 2u);
    EXPECT_EQ(rm_.transmitted[0], (std::vector<uint8_t>{0x00, 0xB0, 0x00, 0x00, 0x02}));
}

TEST_F(SmartCardAuthenticatorTest, BadHexIsRefusedWithoutLoggingIt) {
    auto card = open("123456");
    EXPECT_TRUE(card->relay_apdu("00A40").empty());
    EXPECT_TRUE(card->relay_apdu("00G4").empty());
    EXPECT_TRUE(card->relay_apdu("000G").empty());  // a bad low digit as well as a high one
    EXPECT_TRUE(rm_.transmitted.empty());
    ASSERT_EQ(log_.lines().size(), 3u);
    EXPECT_EQ(log_.lines()[0].text.find("00A40"), std::string::npos);
}

TEST_F(SmartCardAuthenticatorTest, VerifyWithAnotherPinWarnsButIsRelayed) {
    auto card = open("123456");
    EXPECT_EQ(std::string(card->relay_apdu("0020008008313131313131FFFF").c_str()), "9000");
    EXPECT_TRUE(log_.contains("Smart card: APDU contains a pin request with incorrect pin."));
    EXPECT_EQ(rm_.transmitted.size(), 1u);
    log_.clear();
    EXPECT_EQ(std::string(card->relay_apdu("0020008008313233343536FFFF").c_str()), "9000");
    EXPECT_TRUE(log_.lines().empty());
    expectPinNeverLogged("313233343536");
}

TEST_F(SmartCardAuthenticatorTest, TransmitFailureIsLogged) {
    auto card = open("123456");
    rm_.transmitError = 0x80100016;
    EXPECT_TRUE(card->relay_apdu("00B0000002").empty());
    EXPECT_TRUE(log_.contains("Smart card: Failed to send APDU with error 0x80100016"));
}

// A card that was never opened (no card in the reader, no such reader) is sent nothing: the
// relay answers nothing and logs the card handle as invalid.
TEST_F(SmartCardAuthenticatorTest, ARelayWithoutAnOpenCardSendsNothing) {
    for (const char* reader : {"Empty Reader", "Nowhere"}) {
        SCOPED_TRACE(reader);
        auto card = open("123456", 0, reader);
        log_.clear();
        EXPECT_TRUE(card->relay_apdu("00B0000002").empty());
        EXPECT_TRUE(rm_.transmitted.empty());
        EXPECT_TRUE(log_.contains("Smart card: Failed to send APDU with error 0x80100003"))
            << log_.allText();
    }
}

TEST_F(SmartCardAuthenticatorTest, EmptyPinIsNeverSentToTheCard) {
    auto card = open("");
    EXPECT_FALSE(card->is_connected());
    EXPECT_FALSE(card->certificate().empty());
    EXPECT_EQ(rm_.verifyCalls, 0);
    EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_EQ(rm_.verifyCalls, 0);
    EXPECT_EQ(rm_.signCalls, 0);
    // A PIN field of padding only, after a short Lc or an extended one (00 and two bytes): the
    // shortest of each form, and a field cut shorter than its Lc says.
    for (const char* paddingOnly : {"0020008008FFFFFFFFFFFFFFFF", "00200080000008FFFFFFFFFFFFFFFF",
                                    "00200080000008FFFFFFFFFFFFFFFF0000", "0020008001FF",
                                    "00200080000001FF", "0020008008FFFF"})
        EXPECT_TRUE(card->relay_apdu(paddingOnly).empty()) << paddingOnly;
    EXPECT_TRUE(rm_.transmitted.empty());
    EXPECT_EQ(rm_.card(kReader)->triesLeft, 3u);
    // Other commands still reach the card, a verification with the broker's own PIN among them,
    // and one without a PIN field (it asks for the tries left).
    EXPECT_EQ(std::string(card->relay_apdu("00A4040000").c_str()), "9000");
    EXPECT_EQ(std::string(card->relay_apdu("00200080000008313233343536FFFF").c_str()), "9000");
    EXPECT_EQ(std::string(card->relay_apdu("00200080000000").c_str()), "9000");
    EXPECT_EQ(rm_.transmitted.size(), 3u);
}

bool verifies(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::string& signatureB64) {
    crypto::SecureBytes signature;
    if (!crypto::base64_decode_block(signatureB64, signature)) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok =
        EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

TEST_F(SmartCardAuthenticatorTest, SignsTheDecodedNonce) {
    auto card = open("123456");
    const std::string signature = card->sign_nonce("bm9uY2UtMTIzNA==");  // "nonce-1234"
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(signature.size(), 344u);  // 256 bytes in Base64
    const std::string nonce = "nonce-1234";
    EXPECT_TRUE(verifies(rm_.card(kReader)->certificates[0].key.get(), {nonce.begin(), nonce.end()},
                         signature));
}

TEST_F(SmartCardAuthenticatorTest, NonceThatIsNotWholeGroupsIsRefused) {
    auto card = open("123456");
    EXPECT_TRUE(card->sign_nonce("abc").empty());
    EXPECT_TRUE(log_.contains("Smart card: Failed to decode nonce abc"));
    EXPECT_EQ(rm_.signCalls, 0);
}

TEST_F(SmartCardAuthenticatorTest, APinTheCardRejectedIsNeverSentAgain) {
    rm_.card(kReader)->pin = "000000";
    auto card = open("123456");
    EXPECT_TRUE(card->pin_rejected());
    log_.clear();
    for (int nonce = 0; nonce < 4; ++nonce) EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_TRUE(
        log_.contains("Smart card: Failed to verify the pin for signing with error 0x8010006B"));
    EXPECT_TRUE(log_.contains(
        "Smart card: The card has rejected this PIN; it is not sent to the card again."));
    EXPECT_EQ(rm_.verifyCalls, 1);
    EXPECT_EQ(rm_.signCalls, 0);
    EXPECT_EQ(rm_.card(kReader)->triesLeft, 2u);
    EXPECT_EQ(card->pin_counter(), 2u);
}

// The card's other verdicts against a PIN count as a rejection too: "blocked", and a call
// that succeeds but reports the PIN not verified.
TEST_F(SmartCardAuthenticatorTest, APinBlockedOrNotVerifiedIsNeverSentAgain) {
    struct Row {
        const char* name;
        uint32_t error;
        uint32_t status;
    };
    for (const Row& row : {Row{"blocked", 0x8010006C, 0}, Row{"not_verified", 0, 1}}) {
        SCOPED_TRACE(row.name);
        rm_.verifyCalls = 0;
        rm_.verifyError = row.error;
        rm_.verifyStatus = row.status;
        auto card = open("123456");
        EXPECT_FALSE(card->is_connected());
        EXPECT_TRUE(card->pin_rejected());
        rm_.verifyError = 0;
        rm_.verifyStatus = 0;  // the card would take the PIN now; it is not offered again
        for (int nonce = 0; nonce < 2; ++nonce) EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
        EXPECT_EQ(rm_.verifyCalls, 1);
        EXPECT_EQ(rm_.signCalls, 0);
    }
}

// The verification after a failed signing must leave the PIN verified, not merely succeed as
// a call, before the nonce is signed again.
TEST_F(SmartCardAuthenticatorTest,
       SigningIsNotRetriedWhenTheNewVerificationLeavesThePinUnverified) {
    auto card = open("123456");
    ASSERT_TRUE(card->is_connected());
    rm_.signFailures = 1;
    rm_.verifyStatus = 1;
    EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_EQ(rm_.signCalls, 1);
    EXPECT_TRUE(log_.contains("Smart card: Failed to verify the pin on signing with error 0x0"));
}

TEST_F(SmartCardAuthenticatorTest, APinRejectedWhileSigningIsNotSentForLaterNonces) {
    auto card = open("123456");
    EXPECT_FALSE(card->pin_rejected());
    rm_.card(kReader)->pin = "changed";  // the card lost its PIN state, and the PIN was changed
    rm_.signFailures = 1;
    EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_TRUE(card->pin_rejected());
    for (int nonce = 0; nonce < 3; ++nonce) EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_EQ(rm_.verifyCalls, 2);  // at opening, and the one refused while signing
    EXPECT_EQ(rm_.card(kReader)->triesLeft, 2u);
    EXPECT_FALSE(card->is_connected());
}

TEST_F(SmartCardAuthenticatorTest, SigningRetriesOnceAfterVerifyingAgain) {
    auto card = open("123456");
    rm_.signFailures = 1;
    EXPECT_FALSE(card->sign_nonce("AAECAw==").empty());
    EXPECT_EQ(rm_.signCalls, 2);
    EXPECT_EQ(rm_.verifyCalls, 2);

    rm_.signFailures = 2;
    EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_TRUE(log_.contains("Smart card: Failed to sign nonce with error 0x8010002F"));

    rm_.signFailures = 1;
    rm_.card(kReader)->pin = "changed";
    EXPECT_TRUE(card->sign_nonce("AAECAw==").empty());
    EXPECT_TRUE(
        log_.contains("Smart card: Failed to verify the pin on signing with error 0x8010006B"));
    expectPinNeverLogged("123456");
}

// The card leaves the reader during a log-on, before its first signature or after one, and
// perhaps another card (with another PIN) takes its place: nothing is signed from nothing, the
// PIN reaches no card again (it would spend the other card's tries) and is not taken for one
// the card refused.
TEST_F(SmartCardAuthenticatorTest, ACardGoneDuringALogonSignsNothingAndTakesNoPin) {
    struct Row {
        const char* name;
        bool signedBefore;
        bool anotherCard;
    };
    for (const Row& row :
         {Row{"pulled before signing", false, false}, Row{"swapped before signing", false, true},
          Row{"swapped after a signature", true, true}}) {
        SCOPED_TRACE(row.name);
        FakeIccResourceManager rm;
        rm.insert(kReader, FakeIccResourceManager::userCard("Card User"));
        SmartCardAuthenticator card(rm.api(), kReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
        ASSERT_TRUE(card.is_connected());
        if (row.signedBefore) {
            ASSERT_FALSE(card.sign_nonce("AAECAw==").empty());
        }
        if (row.anotherCard) {
            FakeIccResourceManager::Card other = FakeIccResourceManager::userCard("Someone Else");
            other.pin = "999999";
            rm.insert(kReader, std::move(other));
        } else {
            rm.pull(kReader);
        }
        const std::size_t pinsTried = rm.verifiedPins.size();

        for (int nonce = 0; nonce < 2; ++nonce) EXPECT_TRUE(card.sign_nonce("AAECAw==").empty());
        EXPECT_TRUE(card.relay_apdu("0020008008313233343536FFFF").empty());
        EXPECT_TRUE(
            log_.contains("Smart card: Failed to verify the pin on signing with error 0x80100069"));
        EXPECT_TRUE(log_.contains("Smart card: Failed to send APDU with error 0x80100069"));
        EXPECT_EQ(rm.verifiedPins.size(), pinsTried);
        EXPECT_TRUE(rm.transmitted.empty());
        EXPECT_FALSE(card.pin_rejected());
        if (row.anotherCard) {
            EXPECT_EQ(rm.card(kReader)->triesLeft, 3u);
        }
        log_.clear();
    }
}

}  // namespace
}  // namespace vorna::broker
