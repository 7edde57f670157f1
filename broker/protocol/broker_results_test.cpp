#include "broker/protocol/broker_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "testing/support/freed_blocks.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::watchFreedBlock;

TEST(BrokerResults, DefaultsAreTheEmptyOutcomeOfEachKind) {
    const HelloResult hello;
    EXPECT_EQ(hello.locale, "en_US");
    EXPECT_TRUE(hello.brokerToClientVariables.empty());
    EXPECT_TRUE(hello.productName.empty() && hello.productVersion.empty() &&
                hello.platform.empty());

    const cAUTH_RESULT auth;
    EXPECT_EQ(auth.method, -1);
    EXPECT_TRUE(auth.dialogFields.empty() && auth.dialogButtons.empty() && auth.domains.empty());
    EXPECT_TRUE(auth.toClientVariables.empty());

    const cDESKTOP_CONNECTION_RESULT connection;
    EXPECT_FALSE(connection.gatewayTicket.present || connection.alternateTargets.present ||
                 connection.targetReady);
    EXPECT_EQ(connection.alternateTargets.count, 0);
    EXPECT_FALSE(connection.target.brokerSessionKey.has_value());

    const CertResult cert;
    EXPECT_TRUE(cert.certificateErrors.empty() && cert.host.empty());
    EXPECT_EQ(cert.certificateChain.size(), 0u);
    EXPECT_FALSE(cert.connectSecurely);

    const BrokerResult result(BrokerResult::ERROR_CODE_TIMEOUT);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_TIMEOUT);
    EXPECT_TRUE(result.message.empty() && result.detectedBy.empty() && result.detail.empty());
}

cDESKTOP_CONNECTION_RESULT filledConnection() {
    cDESKTOP_CONNECTION_RESULT result;
    result.target.ipAddress = "10.0.0.1";
    result.target.connectTag = "tag-with-more-text-than-fits-inline";
    result.target.agentToClientVariables[0] = {"k", "v"};
    result.gatewayTicket = {true, "ticket", "t0", "t1"};
    result.alternateTargets = {true, 1, {{"10.0.0.2", "h", "s", "4172"}}};
    result.targetReady = true;
    result.pendingPasswordDomains = {"CORP"};
    return result;
}

TEST(BrokerResults, MovingAConnectionResultEmptiesTheSourceAndCopiesFlags) {
    cDESKTOP_CONNECTION_RESULT source = filledConnection();
    cDESKTOP_CONNECTION_RESULT moved(std::move(source));

    EXPECT_EQ(moved.target.connectTag, "tag-with-more-text-than-fits-inline");
    EXPECT_EQ(moved.alternateTargets.entries.size(), 1u);
    EXPECT_EQ(moved.pendingPasswordDomains.size(), 1u);
    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the behaviour under test
    EXPECT_TRUE(source.target.ipAddress.empty());
    EXPECT_TRUE(source.target.connectTag.empty());
    EXPECT_TRUE(source.target.agentToClientVariables.empty());
    EXPECT_TRUE(source.gatewayTicket.ticket.empty());
    EXPECT_TRUE(source.alternateTargets.entries.empty());
    EXPECT_TRUE(source.pendingPasswordDomains.empty());
    EXPECT_TRUE(source.gatewayTicket.present);
    EXPECT_EQ(source.alternateTargets.count, 1);
    EXPECT_TRUE(source.targetReady);
    // NOLINTEND(bugprone-use-after-move)
}

// Assigning by move leaves the source as empty as a move construction does: it is not handed
// the ticket, the session key or the entry the assigned record held before.
TEST(BrokerResults, MoveAssigningRecordsEmptiesTheSource) {
    cDESKTOP_CONNECTION_RESULT source = filledConnection();
    source.target.brokerSessionKey = SecureString("session-key-of-the-source");
    cDESKTOP_CONNECTION_RESULT assigned = filledConnection();
    assigned.gatewayTicket.ticket = "ticket-the-assigned-result-held";
    assigned.target.brokerSessionKey = SecureString("session-key-the-assigned-result-held");
    assigned = std::move(source);
    EXPECT_EQ(assigned.gatewayTicket.ticket, "ticket");
    EXPECT_EQ(assigned.target.brokerSessionKey.value(), "session-key-of-the-source");

    cAUTH_DIALOG_FIELD field;
    field.value = "code-typed-into-the-source";
    cAUTH_DIALOG_FIELD assignedField;
    assignedField.value = "code-the-assigned-field-held";
    assignedField = std::move(field);
    EXPECT_EQ(assignedField.value, "code-typed-into-the-source");

    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the behaviour under test
    EXPECT_EQ(source.gatewayTicket.ticket, "");
    EXPECT_EQ(source.target.brokerSessionKey.value_or(SecureString()), "");
    EXPECT_TRUE(source.target.connectTag.empty());
    EXPECT_EQ(field.value, "");
    // NOLINTEND(bugprone-use-after-move)
}

TEST(BrokerResults, AConnectionResultBuiltFromPartsTakesThemOverWithoutPendingDomains) {
    cDESKTOP_CONNECTION_RESULT kept = filledConnection();
    cDESKTOP_CONNECTION_RESULT built(std::move(kept.target), std::move(kept.gatewayTicket),
                                     std::move(kept.alternateTargets), true);
    EXPECT_EQ(built.target.ipAddress, "10.0.0.1");
    EXPECT_EQ(built.gatewayTicket.ticket, "ticket");
    EXPECT_EQ(built.alternateTargets.count, 1);
    EXPECT_TRUE(built.targetReady);
    EXPECT_TRUE(built.pendingPasswordDomains.empty());
    EXPECT_TRUE(kept.target.ipAddress.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(kept.gatewayTicket.ticket.empty());
}

TEST(BrokerResults, CopiesAreIndependent) {
    cDESKTOP_ENTRY entry;
    entry.id = "desk-1";
    entry.operationAllowed[DESKTOP_CMD_PWR_UP] = true;
    cDESKTOP_ENTRY copy;
    copy = entry;
    entry.id = "changed";
    entry.operationAllowed[DESKTOP_CMD_PWR_UP] = false;
    EXPECT_EQ(copy.id, "desk-1");
    EXPECT_TRUE(copy.operationAllowed[DESKTOP_CMD_PWR_UP]);
}

TEST(BrokerResults, DestroyingADialogFieldZeroFillsItsValue) {
    // Short and long values alike: the block that held the value is all zeros when it is freed.
    for (const char* text : {"123456", "a-one-time-passcode-long-enough-for-any-inline-buffer"}) {
        SCOPED_TRACE(text);
        std::vector<unsigned char> seen;
        {
            cAUTH_DIALOG_FIELD field;
            field.id = "otp";
            field.value = text;
            watchFreedBlock(field.value.data(), field.value.capacity() + 1, seen);
        }
        ASSERT_FALSE(seen.empty())
            << "the value's block was never freed: it lived inside the object";
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](unsigned char b) { return b == 0; }));
    }
}

TEST(BrokerResults, ClearingADialogFieldZeroFillsItsValueInPlace) {
    cAUTH_DIALOG_FIELD field;
    field.value = "a-one-time-passcode";
    const char* bytes = field.value.data();
    const std::size_t length = field.value.size();
    field.clearValue();
    EXPECT_TRUE(field.value.empty());
    ASSERT_EQ(field.value.data(), bytes);  // still the field's own block, so it may be read
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(BrokerResults, ACopiedOrDestroyedConnectionResultWipesTheBrokerSessionKey) {
    const std::string key = "q3k9VZ0Qm1b5X7wP2rT8yL4nC6hJ0aE3sD5fG7hJ9kA=";  // Base64 of 32 bytes
    auto result = std::make_unique<cDESKTOP_CONNECTION_RESULT>();
    result->target.brokerSessionKey = key;
    auto copy = std::make_unique<cDESKTOP_CONNECTION_RESULT>(*result);
    vorna::testing::FreedSecretWatch watch(key);
    copy.reset();
    result.reset();
    EXPECT_EQ(watch.stop(), 0);
}

TEST(BrokerResults, ACopiedOrDestroyedConnectionResultWipesTheGatewayTicket) {
    const std::string ticket = "GT-7d1f3a5c9e2b4d6f8a0c2e4a6b8d0f1e";
    auto result = std::make_unique<cDESKTOP_CONNECTION_RESULT>();
    result->gatewayTicket = {true, ticket, "100", "200"};
    auto copy = std::make_unique<cDESKTOP_CONNECTION_RESULT>(*result);
    vorna::testing::FreedSecretWatch watch(ticket);
    copy.reset();
    result.reset();
    EXPECT_EQ(watch.stop(), 0);
}

TEST(BrokerResults, CertResultKeepsAllFourParts) {
    Security::cX509_CERT_CHAIN chain;
    const unsigned char der[] = {0x30, 0x00};
    chain.set_cert(0, der, sizeof der);
    const CertResult result({0, 18}, chain, "broker.example", true);
    EXPECT_EQ(result.certificateErrors, (std::vector<std::int32_t>{0, 18}));
    EXPECT_EQ(result.certificateChain, chain);
    EXPECT_EQ(result.host, "broker.example");
    EXPECT_TRUE(result.connectSecurely);
}

}  // namespace
}  // namespace vorna::broker::client
