// The calls an application makes from inside the client's callbacks: each must come back, and
// a request started there must be answered.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "broker/protocol/vorna_broker_link.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "testing/support/deadline.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::returnsWithin;
using namespace std::chrono_literals;

// Connects with `onConnected` running inside the connect callback, on a thread that must
// come back: a lock the client held across the callback would hang it.
class VornaBrokerLinkReentrantTest : public VornaBrokerLinkTest {
protected:
    std::optional<BrokerResult> connectCalling(const std::function<void()>& onConnected) {
        std::optional<BrokerResult> result;
        returnsWithin(10s, "a connect whose callback calls the client", [&] {
            const bool started = link.connect_to_broker(
                "https://" + broker.address(), "Vorna Client", "4.05.00", "linux", "en_US", "UTC",
                true, false, {},
                [&](BrokerResult r, CertResult) {
                    result = std::move(r);
                    onConnected();
                },
                false);
            EXPECT_TRUE(started);
            link.run_until_done(true);
        });
        return result;
    }
};

TEST_F(VornaBrokerLinkReentrantTest, TheConnectCallbackMayDisconnectOrCancel) {
    const struct {
        const char* name;
        std::function<void(VornaBrokerLink&)> call;
    } cases[] = {
        {"disconnect", [](VornaBrokerLink& client) { client.disconnect_from_broker(); }},
        {"cancel", [](VornaBrokerLink& client) { client.cancel(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<BrokerResult> result = connectCalling([&] { c.call(link); });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_NONE);
        link.disconnect_from_broker();
    }
    // The client stays usable for the next connection.
    broker.push({200, hello_answer("2.1")});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
}

TEST_F(VornaBrokerLinkReentrantTest, AHelloStartedFromTheConnectCallbackIsAnswered) {
    broker.push({200, hello_answer("2.1")});
    HelloOutcome outcome;
    const std::optional<BrokerResult> result =
        connectCalling([&] { link.send_hello({}, outcome.keeper()); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
}

// A log function that disconnects: the client logs its log id while it records the connection.
TEST_F(VornaBrokerLinkReentrantTest, TheLogFunctionMayDisconnectDuringTheConnect) {
    bool called = false;
    log.set_on_line([&](const vorna::testing::LogLine& line) {
        if (!called && line.text.rfind("Client-Log-ID: ", 0) == 0) {
            called = true;
            link.disconnect_from_broker();
        }
    });
    const std::optional<BrokerResult> result = connectCalling([] {});
    log.set_on_line({});
    EXPECT_TRUE(called);
    ASSERT_TRUE(result);
}

}  // namespace
}  // namespace vorna::broker::client
