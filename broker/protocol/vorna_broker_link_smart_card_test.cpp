// Smart-card log-on through the client, over an in-memory card and the loopback test broker:
// the checks before anything is sent, the request, and the card's part in an allocation.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/request_test_util.h"
#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "testing/broker/session_certificate.h"
#include "testing/fakes/iccrm_fake.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::FakeIccResourceManager;

constexpr const char* kReader = "Fake Reader 0";

// An allocation answer that asks the card to answer an APDU.
std::string card_apdu_allocation_step() {
    return vorna_client_document(
        "2.1",
        "<allocate-resource-resp><result><result-id>ALLOC_PENDING_AUTHENTICATION</result-id>"
        "</result><authenticate-session method=\"smart-card\"><apdu-id>A7</apdu-id>"
        "<apdu>00A40400</apdu></authenticate-session></allocate-resource-resp>");
}

// An allocation answer with its target.
std::string allocated_target() {
    return vorna_client_document(
        "2.1",
        "<allocate-resource-resp><result><result-id>ALLOC_SUCCESSFUL</result-id></result>"
        "<target><ip-address>10.0.0.5</ip-address><hostname>h</hostname><sni>s</sni>"
        "<port>1</port><session-id>S</session-id><connect-tag>T</connect-tag></target>"
        "</allocate-resource-resp>");
}

// An allocation answer that asks the card to sign a nonce it can sign.
std::string card_nonce_allocation_step() {
    std::string step =
        broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21);
    const size_t nonceAt = step.find("<nonce>NN</nonce>");
    if (nonceAt != std::string::npos) {
        step.replace(nonceAt, 17, "<nonce>bm9uY2U=</nonce>");
    }
    return step;
}

// Whether an element of that name is anywhere below `node`.
bool holds_element(const rapidxml::xml_node<char>& node, std::string_view name) {
    for (const rapidxml::xml_node<char>* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element &&
            std::string_view(child->name(), child->name_size()) == name) {
            return true;
        }
        if (holds_element(*child, name)) {
            return true;
        }
    }
    return false;
}

struct CardAuthOutcome {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    AuthCallback callback() {
        return [this](BrokerResult r, cAUTH_RESULT) {
            ++calls;
            result = std::move(r);
        };
    }
};

// Made before the client and gone after it: the client's card keeps using the card layer.
struct CardLayer {
    FakeIccResourceManager cards;
};

class VornaBrokerSmartCardTest : protected CardLayer, public VornaBrokerLinkTest {
protected:
    VornaBrokerSmartCardTest() {
        FakeIccResourceManager::Card card = FakeIccResourceManager::userCard("Card User");
        card.apdu = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0x90, 0x00}; };
        cards.insert(kReader, std::move(card));
        cards.insert("Empty Reader", {});
        link.set_smart_card_resource_manager(&cards.api());
    }

    void negotiate() {
        broker.push({200, hello_answer("2.1")});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    }

    BrokerResult::eERROR_CODE log_on(const char* reader, const char* pin, const std::string& nonce,
                                     CardAuthOutcome& outcome, std::int32_t* remaining = nullptr) {
        return link.send_smart_card_authentication(reader, 0, pin, 0, nonce, outcome.callback(),
                                                   remaining, 7);
    }

    // Negotiates and logs on with the card, which the client then keeps for the allocation.
    void log_on_with_the_card() {
        negotiate();
        broker.push({200, smart_card_answer("AUTH_SUCCESSFUL_AND_COMPLETE")});
        CardAuthOutcome outcome;
        ASSERT_EQ(log_on(kReader, "123456", "", outcome), BrokerResult::ERROR_CODE_NONE);
        link.run_until_done(true);
    }

    struct ConnectOutcome {
        int calls = 0;
        BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    };

    // Asks for desktop "d1" and runs the exchange, with the answers already queued.
    ConnectOutcome connect_to_desktop() {
        ConnectOutcome outcome;
        link.send_connect_to_desktop(
            "d1", {},
            [&outcome](BrokerResult r, cDESKTOP_CONNECTION_RESULT) {
                ++outcome.calls;
                outcome.result = std::move(r);
            },
            40000);
        link.run_until_done(true);
        return outcome;
    }

    // Logs on with the card, has the broker ask `steps` APDU steps of an allocation, and
    // gives how deep in the stack the allocation's callback then runs.
    std::uintptr_t callback_depth_after_apdu_steps(int steps) {
        broker.push({200, smart_card_answer("AUTH_SUCCESSFUL_AND_COMPLETE")});
        CardAuthOutcome logOn;
        EXPECT_EQ(log_on(kReader, "123456", "", logOn), BrokerResult::ERROR_CODE_NONE);
        link.run_until_done(true);
        const std::string apduStep = card_apdu_allocation_step();
        for (int step = 0; step < steps; ++step) {
            broker.push({200, apduStep});
        }
        broker.push({200, vorna_client_document(
                              "2.1",
                              "<allocate-resource-resp><result><result-id>ALLOC_FAILED_NO_USER"
                              "</result-id><result-str>who</result-str></result>"
                              "</allocate-resource-resp>")});
        int calls = 0;
        std::uintptr_t frame = 0;
        link.send_connect_to_desktop(
            "d1", {},
            [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT) {
                ++calls;
                EXPECT_EQ(r.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER);
                frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            },
            40000);
        link.run_until_done(true);
        EXPECT_EQ(calls, 1);
        return frame;
    }

    static std::string smart_card_answer(const std::string& resultId) {
        return vorna_client_document(
            "2.1", "<authenticate-resp method=\"smart-card\"><result><result-id>" + resultId +
                       "</result-id><result-str>r</result-str></result></authenticate-resp>");
    }
};

TEST_F(VornaBrokerSmartCardTest, ALogOnSendsTheCardsCertificateAndKeepsTheCard) {
    negotiate();
    broker.push({200, smart_card_answer("AUTH_SUCCESSFUL_AND_COMPLETE")});
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "123456", "", outcome), BrokerResult::ERROR_CODE_NONE);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string body = last_body();
    EXPECT_NE(body.find("<authenticate method=\"smart-card\">"), std::string::npos) << body;
    EXPECT_NE(body.find("<card-reader>Fake Reader 0</card-reader>"), std::string::npos);
    EXPECT_NE(body.find("<atr>3B8A80010F</atr>"), std::string::npos);
    EXPECT_NE(body.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(body.find("signed-nonce"), std::string::npos);  // no nonce, no signature
    EXPECT_TRUE(link.has_smart_card_authenticator());
    EXPECT_EQ(cards.connectedCards, 1);
}

TEST_F(VornaBrokerSmartCardTest, ANonceIsSignedByTheCard) {
    negotiate();
    broker.push({200, smart_card_answer("AUTH_FAILED_SMART_CARD_NOT_ACCEPTED")});
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "123456", "bm9uY2U=", outcome), BrokerResult::ERROR_CODE_NONE);
    link.run_until_done(true);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED);
    const std::string body = last_body();
    const size_t at = body.find("<signed-nonce>");
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_NE(body.compare(at, 29, "<signed-nonce></signed-nonce>"), 0) << body;
    EXPECT_EQ(cards.signCalls, 1);
}

TEST_F(VornaBrokerSmartCardTest, ANonceTheCardCannotSignIsAnsweredWithAnEmptySignature) {
    negotiate();
    cards.signFailures = 1000;  // the card never signs
    broker.push({200, smart_card_answer("AUTH_FAILED_SMART_CARD_NOT_ACCEPTED")});
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "123456", "bm9uY2U=", outcome), BrokerResult::ERROR_CODE_NONE);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED);
    EXPECT_NE(last_body().find("<signed-nonce></signed-nonce>"), std::string::npos) << last_body();
    EXPECT_GE(cards.signCalls, 1);
}

TEST_F(VornaBrokerSmartCardTest, CardFailuresAreReturnedWithoutACallbackOrARequest) {
    negotiate();
    const size_t sent = broker.requests().size();
    CardAuthOutcome outcome;
    std::int32_t remaining = -1;
    EXPECT_EQ(log_on(kReader, "000000", "", outcome, &remaining),
              BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED);
    EXPECT_EQ(remaining, 2);
    EXPECT_FALSE(link.has_smart_card_authenticator());
    EXPECT_EQ(log_on("Empty Reader", "123456", "", outcome),
              BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED);
    EXPECT_FALSE(link.has_smart_card_authenticator());
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(broker.requests().size(), sent);
}

// A log-on lets the card of the last one go before it opens its own, even when its PIN is then
// refused: the client is left with no card.
TEST_F(VornaBrokerSmartCardTest, ALogOnWhosePinIsRefusedLeavesNoCard) {
    log_on_with_the_card();
    ASSERT_TRUE(link.has_smart_card_authenticator());
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "000000", "", outcome),
              BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED);
    EXPECT_FALSE(link.has_smart_card_authenticator());
    EXPECT_EQ(cards.connectedCards, 0);
    EXPECT_EQ(cards.mostConnectedCards, 1);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 0);
}

// Against a 2.2 broker the card's log-on goes sealed for the broker's certificate: the PIN
// and the card's details are in the blob alone, which the broker's key opens.
TEST_F(VornaBrokerSmartCardTest, AVersion22LogOnSealsThePinForTheBroker) {
    link.set_supported_versions(VersionController({kVersion20, kVersion21, kVersion22}));
    const vorna::testing::SessionCertificate certificate =
        vorna::testing::SessionCertificate::generate();
    const std::string answer = hello_answer_with_certificate(certificate.element());
    broker.push({200, answer});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_TRUE(link.has_broker_certificate());

    broker.push(
        {200, vorna_client_document("2.2",
                                    "<authenticate-resp method=\"smart-card\"><result><result-id>"
                                    "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result>"
                                    "</authenticate-resp>")});
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "123456", "", outcome), BrokerResult::ERROR_CODE_NONE);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string body = last_body();
    EXPECT_NE(body.find("<vorna-client version=\"2.2\">"), std::string::npos) << body;
    EXPECT_NE(body.find("<authenticate method=\"smart-card\">"), std::string::npos) << body;
    for (const char* clear : {"<pin>", "123456", "<card-reader>"}) {
        EXPECT_EQ(body.find(clear), std::string::npos) << clear;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificate.privateKeyPem.data(),
                        static_cast<int>(certificate.privateKeyPem.size())),
        &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string opened =
        test::openWithTools(key.get(), test::elementText(body, "authentication-blob"),
                            test::elementText(body, "session-encryption-key"));
    EXPECT_NE(opened.find("<card-reader>Fake Reader 0</card-reader>"), std::string::npos) << opened;
    EXPECT_NE(opened.find("<atr>3B8A80010F</atr>"), std::string::npos) << opened;
    EXPECT_NE(opened.find("<pin>123456</pin>"), std::string::npos) << opened;
    EXPECT_TRUE(link.has_smart_card_authenticator());
}

TEST_F(VornaBrokerSmartCardTest, AVersion22LogOnNeedsTheBrokerCertificate) {
    link.set_supported_versions(VersionController({kVersion20, kVersion21, kVersion22}));
    broker.push({200, hello_answer("2.2")});  // its certificate does not parse
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    const size_t sent = broker.requests().size();
    CardAuthOutcome outcome;
    EXPECT_EQ(log_on(kReader, "123456", "", outcome), BrokerResult::ERROR_CODE_INVALID_STATE);
    EXPECT_EQ(outcome.calls, 1);  // at once, before the loop runs
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    EXPECT_TRUE(log.contains("Broker certificate has not been received (smart card auth)"));
    link.run_until_done(true);
    EXPECT_EQ(broker.requests().size(), sent);
    EXPECT_TRUE(link.has_smart_card_authenticator());  // the card stays for a later step
}

TEST_F(VornaBrokerSmartCardTest, TheCardAnswersTheNonceOfAnAllocation) {
    log_on_with_the_card();

    broker.push(
        {200, broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21)});
    broker.push({200, allocated_target()});
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_EQ(connected.calls, 1);  // the step's own answer came back to the same callback
    EXPECT_EQ(connected.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string step = broker.requests().at(broker.requests().size() - 1).body;
    EXPECT_NE(step.find("<authenticate-session-resp method=\"smart-card\">"), std::string::npos)
        << step;
    EXPECT_NE(step.find("<signed-nonce>"), std::string::npos) << step;
    EXPECT_FALSE(link.has_smart_card_authenticator());  // released by the successful allocation
}

// The card of the log-on stays for a later step while the allocation still waits for a
// password; an answer that ends the allocation, or one that does not read (a smart-card step
// with neither nonce nor APDU), lets it go.
TEST_F(VornaBrokerSmartCardTest, APendingAllocationKeepsTheCardUnlessItEnds) {
    const struct {
        const char* session;  // what the pending answer carries after its result
        BrokerResult::eERROR_CODE code;
        bool kept;
    } cases[] = {
        {"<authenticate-session method=\"password\"><domains><domain>D1</domain></domains>"
         "</authenticate-session>",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH, true},
        {"<authenticate-session method=\"smart-card\"></authenticate-session>",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, false},
        {"<authenticate-session method=\"securid\"></authenticate-session>",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, false},
        {"", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        log_on_with_the_card();
        ASSERT_TRUE(link.has_smart_card_authenticator());
        broker.push(
            {200, vorna_client_document(
                      "2.1", std::string("<allocate-resource-resp><result><result-id>"
                                         "ALLOC_PENDING_AUTHENTICATION</result-id></result>") +
                                 c.session + "</allocate-resource-resp>")});
        const ConnectOutcome connected = connect_to_desktop();
        EXPECT_EQ(connected.calls, 1);
        EXPECT_EQ(connected.result.code, c.code);
        EXPECT_EQ(link.has_smart_card_authenticator(), c.kept);
    }
}

TEST_F(VornaBrokerSmartCardTest, TheCardAnswersTheApduOfAnAllocation) {
    log_on_with_the_card();

    broker.push({200, card_apdu_allocation_step()});
    broker.push({200, vorna_client_document(
                          "2.1",
                          "<allocate-resource-resp><result><result-id>ALLOC_FAILED_NO_USER"
                          "</result-id><result-str>who</result-str></result>"
                          "</allocate-resource-resp>")});
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_EQ(connected.calls, 1);  // the step's own answer came back to the same callback
    EXPECT_EQ(connected.result,
              BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER, "who"));
    ASSERT_FALSE(broker.requests().empty());
    const std::string step = broker.requests().back().body;
    EXPECT_NE(step.find("<apdu-id>A7</apdu-id>"), std::string::npos) << step;
    EXPECT_NE(step.find("<apdu-resp>9000</apdu-resp>"), std::string::npos) << step;
    EXPECT_EQ(step.find("<resource-id>"), std::string::npos) << step;
    EXPECT_FALSE(link.has_smart_card_authenticator());  // released by the failed allocation
}

// A VERIFY command the broker relays carries the user's PIN: the client lets go of the
// command's text, as read from the answer, only wiped.
TEST_F(VornaBrokerSmartCardTest, ARelayedPinCommandLeavesNoFreedBlockHoldingThePin) {
    log_on_with_the_card();
    const std::string pinHex = "3132333435363738";  // "12345678"
    broker.push({200, vorna_client_document(
                          "2.1",
                          "<allocate-resource-resp><result><result-id>ALLOC_PENDING_AUTHENTICATION"
                          "</result-id></result><authenticate-session method=\"smart-card\">"
                          "<apdu-id>A7</apdu-id><apdu>0020008008" +
                              pinHex + "</apdu></authenticate-session></allocate-resource-resp>")});
    broker.push({200, allocated_target()});
    int freed = 0;
    {
        vorna::testing::FreedSecretWatch watch(pinHex);
        const ConnectOutcome connected = connect_to_desktop();
        freed = watch.stop();
        EXPECT_EQ(connected.result.code, BrokerResult::ERROR_CODE_NONE);
    }
    EXPECT_EQ(freed, 0);
}

// A cancel that comes while the card answers the broker's APDU reaches no request of the
// transport (the allocation's is over, the card's step not begun): the allocation ends there,
// cancelled, without sending the card's step.
TEST_F(VornaBrokerSmartCardTest, ACancelWhileTheCardAnswersEndsTheAllocation) {
    log_on_with_the_card();
    cards.card(kReader)->apdu = [this](const std::vector<uint8_t>&) {
        link.cancel();
        return std::vector<uint8_t>{0x90, 0x00};
    };
    broker.push({200, card_apdu_allocation_step()});
    broker.push({200, allocated_target()});
    const size_t sent = broker.requests().size();
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_EQ(connected.calls, 1);
    EXPECT_EQ(connected.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_EQ(broker.requests().size(), sent + 1);  // the allocation, no card step after it
}

TEST_F(VornaBrokerSmartCardTest, ACancelWhileTheCardSignsTheNonceEndsTheAllocation) {
    log_on_with_the_card();
    cards.onSign = [this] { link.cancel(); };
    std::string nonceStep =
        broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21);
    const size_t nonceAt = nonceStep.find("<nonce>NN</nonce>");
    ASSERT_NE(nonceAt, std::string::npos);
    nonceStep.replace(nonceAt, 17, "<nonce>bm9uY2U=</nonce>");  // one the card can sign
    broker.push({200, nonceStep});
    broker.push({200, allocated_target()});
    const size_t sent = broker.requests().size();
    const int signed_ = cards.signCalls;
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_GT(cards.signCalls, signed_);
    EXPECT_EQ(connected.calls, 1);
    EXPECT_EQ(connected.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_EQ(broker.requests().size(), sent + 1);  // the allocation, no card step after it
}

// A cancel that comes while the card's step of an allocation is written (after the allocation
// last looked for a cancel, before the transport has begun to send the step) reaches no request
// of the transport. The step must end cancelled all the same, at once: not when the broker
// answers it, nor when its deadline passes.
TEST_F(VornaBrokerSmartCardTest, ACancelWhileTheCardsStepIsWrittenEndsTheStepCancelled) {
    const struct {
        const char* name;
        std::string step;
        const char* answerElement;  // the card's answer in the step's request
    } rows[] = {
        {"APDU", card_apdu_allocation_step(), "apdu-resp"},
        {"nonce", card_nonce_allocation_step(), "signed-nonce"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_on_with_the_card();  // on a connection of its own: a cancel lasts until the next one
        const std::string element = row.answerElement;
        *onXmlLog = [this, element](const rapidxml::xml_document<char>& document) {
            if (holds_element(document, element)) {
                link.cancel();
            }
        };
        broker.push({200, row.step});
        ScriptedAnswer held{200, allocated_target()};
        held.held = true;  // the broker would answer the step only when released
        broker.push(held);
        const auto started = std::chrono::steady_clock::now();
        const ConnectOutcome connected = connect_to_desktop();
        // Far below the step's 40 s deadline: the cancel, not the deadline, ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(connected.calls, 1);
        EXPECT_EQ(connected.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
        *onXmlLog = nullptr;
        broker.release();
        link.disconnect_from_broker();
    }
}

// A cancel that comes while the card of a log-on is read or signs the broker's nonce reaches no
// request of the transport (none has begun): the log-on ends there, reported once as cancelled
// by the call itself, with nothing sent and the card let go.
TEST_F(VornaBrokerSmartCardTest, ACancelWhileTheCardIsOpenedEndsTheLogOnUnsent) {
    const struct {
        const char* name;
        const char* nonce;
        std::function<void()> FakeIccResourceManager::*hook;
    } rows[] = {
        {"certificate read", "", &FakeIccResourceManager::onCertificate},
        {"nonce signed", "bm9uY2U=", &FakeIccResourceManager::onSign},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        negotiate();  // on a connection of its own: a cancel lasts until the next connection
        cards.*row.hook = [this] { link.cancel(); };
        const size_t sent = broker.requests().size();
        CardAuthOutcome outcome;
        EXPECT_EQ(log_on(kReader, "123456", row.nonce, outcome),
                  BrokerResult::ERROR_CODE_CANCELLED);
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 0);
        EXPECT_EQ(broker.requests().size(), sent);
        EXPECT_FALSE(link.has_smart_card_authenticator());
        EXPECT_EQ(cards.connectedCards, 0);
        EXPECT_EQ(cards.openContexts, 0);
        cards.*row.hook = nullptr;
        link.disconnect_from_broker();
    }
}

// Each log-on lets the last card go before it opens its own, in the PC/SC share mode asked
// for: exclusive and direct stay, every other mode is shared.
TEST_F(VornaBrokerSmartCardTest, ALogOnLetsTheLastCardGoAndOpensItsOwnInItsShareMode) {
    negotiate();
    for (const std::int32_t mode : {1, 2, 3, 0, 7}) {
        SCOPED_TRACE(mode);
        broker.push({200, smart_card_answer("AUTH_SUCCESSFUL_AND_COMPLETE")});
        CardAuthOutcome outcome;
        ASSERT_EQ(link.send_smart_card_authentication(kReader, 0, "123456", 0, "",
                                                      outcome.callback(), nullptr, mode),
                  BrokerResult::ERROR_CODE_NONE);
        link.run_until_done(true);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    }
    EXPECT_EQ(cards.shareModes, (std::vector<uint32_t>{1, 2, 3, 2, 2}));
    EXPECT_EQ(cards.mostConnectedCards, 1);
}

// A hello starts a broker session of its own: the card logged on in the one before is let go,
// and an allocation of the new session has no card of another log-on to answer its step.
TEST_F(VornaBrokerSmartCardTest, ANewHelloLetsTheCardOfTheLastLogOnGo) {
    log_on_with_the_card();
    ASSERT_EQ(cards.connectedCards, 1);
    negotiate();
    EXPECT_FALSE(link.has_smart_card_authenticator());
    EXPECT_EQ(cards.connectedCards, 0);

    broker.push({200, card_nonce_allocation_step()});
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_EQ(connected.calls, 1);
    EXPECT_EQ(connected.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(cards.signCalls, 0);
}

// An allocation answered with an error is over: the card of the log-on is let go.
TEST_F(VornaBrokerSmartCardTest, AnAllocationAnsweredWithAnErrorLetsTheCardGo) {
    log_on_with_the_card();
    ASSERT_TRUE(link.has_smart_card_authenticator());
    broker.push({200, error_answer("2.1",
                                   "<result><result-id>ERR_INVALID_SESSION</result-id>"
                                   "<result-str>gone</result-str></result>")});
    const ConnectOutcome connected = connect_to_desktop();
    EXPECT_EQ(connected.calls, 1);
    EXPECT_EQ(connected.result.code, BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION);
    EXPECT_FALSE(link.has_smart_card_authenticator());
}

TEST_F(VornaBrokerSmartCardTest, ManyCardStepsDoNotDeepenTheCallback) {
    // Each step the broker asks for is answered under the allocation's one callback: a long
    // series of steps must not nest one more call per step around it.
    negotiate();
    const std::uintptr_t afterOneStep = callback_depth_after_apdu_steps(1);
    const std::uintptr_t afterManySteps = callback_depth_after_apdu_steps(200);
    const std::uintptr_t deepening = afterOneStep > afterManySteps ? afterOneStep - afterManySteps
                                                                   : afterManySteps - afterOneStep;
    EXPECT_LT(deepening, 4096u);
}

TEST_F(VornaBrokerSmartCardTest, ACardThatRejectsThePinEndsTheAllocationAndIsNotAskedAgain) {
    log_on_with_the_card();
    const int verified = cards.verifyCalls;

    // The card drops its PIN state and the PIN has been changed meanwhile.
    cards.card(kReader)->pin = "654321";
    cards.signFailures = 1;
    std::string nonceStep =
        broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21);
    const size_t nonceAt = nonceStep.find("<nonce>NN</nonce>");
    ASSERT_NE(nonceAt, std::string::npos);
    nonceStep.replace(nonceAt, 17,
                      "<nonce>bm9uY2U=</nonce>");  // a nonce the card can be asked to sign
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        broker.push({200, nonceStep});
        const size_t sent = broker.requests().size();
        const ConnectOutcome connected = connect_to_desktop();
        EXPECT_EQ(connected.calls, 1);
        EXPECT_EQ(connected.result.code, BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED);
        EXPECT_EQ(broker.requests().size(),
                  sent + 1);  // the allocation, and no unsigned step after it
    }
    EXPECT_EQ(cards.verifyCalls, verified + 1);  // one refusal, never the same PIN again
    EXPECT_EQ(cards.card(kReader)->triesLeft, 2u);
    EXPECT_TRUE(
        log.contains("Allocate resource response: the smart card has rejected the PIN; the nonce "
                     "is not signed"));
}

}  // namespace
}  // namespace vorna::broker::client
