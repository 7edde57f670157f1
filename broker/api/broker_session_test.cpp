// The broker session over the real Vorna client and the loopback test broker: the automatic
// port and its fall-back, the hello and its retries, requests on connections of their own,
// clearing, a cancel from another thread, whichever step of an export it meets, and handles
// on threads of their own at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "broker/api/broker_session_test_util.h"
#include "broker/protocol/version.h"
#include "broker/transport/name_lookup.h"
#include "testing/broker/test_broker.h"
#include "testing/fakes/iccrm_fake.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/loopback.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/reaped_threads.h"
#include "testing/support/thread_limit.h"
#include "testing/support/tls_peer.h"

namespace vorna::broker::session_test {
namespace {

using vorna::testing::ScriptedAnswer;
using vorna::testing::TestBroker;
using vorna::testing::vorna_client_document;

std::string version_error(const std::string& version) {
    return vorna_client_document(version,
                                 "<error-resp><result><result-id>ERR_UNSUPPORTED_VERSION"
                                 "</result-id><result-str>too new</result-str></result>"
                                 "</error-resp>");
}

std::string resource_list() {
    return vorna_client_document("2.1",
                                 "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL"
                                 "</result-id></result></get-resource-list-resp>");
}

int hellos(const TestBroker& broker) {
    int count = 0;
    for (const auto& request : broker.requests()) {
        count += request.body.find("<hello>") != std::string::npos ? 1 : 0;
    }
    return count;
}

class SessionOverBroker : public ::testing::Test {
protected:
    SessionOverBroker() : session(vorna_client_for(broker)) { describe_client(session); }

    // An automatic port whose first choice refuses connections and whose fall-back is
    // `fallback`.
    void automatic_ports(const TestBroker& fallback) {
        session.setAutomaticPortsForTests(std::to_string(refusing.port()), fallback.port_text());
        session.setAddress("localhost", nullptr);
    }

    vorna::testing::BrokerLogCapture log;
    vorna::testing::ClosedLoopbackPort refusing;
    TestBroker broker;
    BrokerSession session;
};

TEST_F(SessionOverBroker, ARefusedAutomaticPortFallsBackOnceAndStaysThere) {
    automatic_ports(broker);
    broker.script({{200, hello_answer()}, {200, resource_list()}});
    EXPECT_EQ(session.ensureHello(), BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(session.settings().port, broker.port_text());
    EXPECT_EQ(broker.connections(), 1);  // the refused attempt never reached the broker

    vorna_broker_desktop_list_t list = nullptr;
    EXPECT_EQ(vorna_broker_request_desktop_list(handle_of(session), &list),
              VORNA_BROKER_ERROR_NONE);
    vorna_broker_free_desktop_list(list);
    EXPECT_EQ(session.settings().port, broker.port_text());
    EXPECT_EQ(broker.connections(), 2);
    EXPECT_EQ(hellos(broker), 1);  // two exports, one hello
}

TEST_F(SessionOverBroker, AHelloFailingOnTheAutomaticPortIsRepeatedOnTheFallback) {
    TestBroker fallback(broker.certificates());
    session.setAutomaticPortsForTests(broker.port_text(), fallback.port_text());
    session.setAddress("localhost", "");
    broker.script({{500, "", "text/plain"}});
    fallback.script({{200, hello_answer()}});
    EXPECT_EQ(session.ensureHello(), BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(hellos(broker), 1);
    EXPECT_EQ(hellos(fallback), 1);
    EXPECT_EQ(session.settings().port, fallback.port_text());
}

// A registration code that names no broker starts no connection: the connect is invalid
// state, and the client's log says which code it could not convert.
TEST_F(SessionOverBroker, ARegistrationCodeThatNamesNoBrokerIsInvalidState) {
    session.setAddress("ABCD-EFGH", "443");
    session.settings().variant = 1;
    EXPECT_EQ(session.connect({}), BrokerResult::ERROR_CODE_INVALID_STATE);
    EXPECT_EQ(broker.connections(), 0);
    const auto line = log.find("Unable to convert registration code:https://ABCD-EFGH to an URL");
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, BROKER_LOG_INFO);
}

TEST_F(SessionOverBroker, AnExplicitPortHasNoFallback) {
    TestBroker fallback(broker.certificates());
    session.setAutomaticPortsForTests(broker.port_text(), fallback.port_text());
    session.setAddress("localhost", broker.port_text().c_str());  // the same port, but given
    broker.script({{500, "", "text/plain"}});
    EXPECT_EQ(session.ensureHello(), BrokerResult::ERROR_CODE_HTTP_NOT_OK);
    EXPECT_EQ(fallback.connections(), 0);
    EXPECT_EQ(session.settings().port, broker.port_text());
}

// A connect the system refuses a thread (its name lookup's) is the library's failure, never
// the caller's invalid parameters; nothing reaches the broker.
using SessionOverBrokerDeathTest = SessionOverBroker;

TEST_F(SessionOverBrokerDeathTest, AConnectWithoutAThreadIsAFailureNotInvalidParameters) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    session.setAddress("localhost", broker.port_text().c_str());
    EXPECT_EXIT(
        {
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(3);
            vorna_broker_desktop_list_t list = nullptr;
            const int32_t code = vorna_broker_request_desktop_list(handle_of(session), &list);
            std::fprintf(stderr, "%s, %d connections\n",
                         code == VORNA_BROKER_ERROR_FAILED           ? "failed"
                         : code == VORNA_BROKER_ERROR_INVALID_PARAMS ? "invalid parameters"
                                                                     : "other code",
                         broker.connections());
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "failed, 0 connections\n");
}

TEST_F(SessionOverBroker, AVersionMismatchIsRetriedOnceAtTheVersionTheClientSettledOn) {
    session.setAddress("localhost", broker.port_text().c_str());
    ASSERT_TRUE(set_vorna_supported_versions(*session.client(), {kVersion21, kVersion22}));
    broker.script({{200, version_error("2.2")}, {200, hello_answer("2.1")}});
    EXPECT_EQ(session.ensureHello(), BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hellos(broker), 2);
    EXPECT_NE(broker.requests()[1].body.find("version=\"2.1\""), std::string::npos);
}

TEST_F(SessionOverBroker, ASecondVersionMismatchIsReturnedAndNeverRetriedAgain) {
    session.setAddress("localhost", broker.port_text().c_str());
    ASSERT_TRUE(set_vorna_supported_versions(*session.client(), {kVersion21, kVersion22}));
    broker.script({{200, version_error("2.2")}, {200, version_error("2.1")}});
    int32_t method = 0;
    EXPECT_EQ(vorna_broker_get_auth_method(handle_of(session), &method),
              VORNA_BROKER_ERROR_PROTOCOL_UNSUPPORTED_VERSION);
    EXPECT_EQ(method, -1);
    EXPECT_EQ(hellos(broker), 2);
    EXPECT_FALSE(session.results().lastErrorMessage.empty());

    broker.script({{200, version_error("2.1")}});
    EXPECT_EQ(session.ensureHello(), BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    EXPECT_EQ(hellos(broker), 3);  // one more hello, no retry
}

TEST_F(SessionOverBroker, ACancelFromAnotherThreadEndsThePendingRequest) {
    session.setAddress("localhost", broker.port_text().c_str());
    ScriptedAnswer held{200, resource_list()};
    held.held = true;
    broker.script({{200, hello_answer()}, held});
    vorna_broker_desktop_list_t list = nullptr;
    auto pending = std::async(std::launch::async, [&] {
        return vorna_broker_request_desktop_list(handle_of(session), &list);
    });
    EXPECT_TRUE(broker.wait_for_requests(2));  // the list request is at the broker, its answer held
    vorna_broker_cancel(handle_of(session));
    EXPECT_EQ(pending.get(), VORNA_BROKER_ERROR_CANCELLED);
    EXPECT_EQ(list, nullptr);
    vorna_broker_cancel(nullptr);  // ignored
}

TEST_F(SessionOverBroker, ACancelledHelloOnTheAutomaticPortNeitherFallsBackNorMovesThePort) {
    TestBroker fallback(broker.certificates());
    session.setAutomaticPortsForTests(broker.port_text(), fallback.port_text());
    session.setAddress("localhost", nullptr);
    ScriptedAnswer held{200, hello_answer()};
    held.held = true;
    broker.script({held, {200, hello_answer()}, {200, resource_list()}});
    vorna_broker_desktop_list_t list = nullptr;
    auto pending = std::async(std::launch::async, [&] {
        return vorna_broker_request_desktop_list(handle_of(session), &list);
    });
    EXPECT_TRUE(broker.wait_for_requests(1));  // the hello is at the broker, its answer held
    vorna_broker_cancel(handle_of(session));
    EXPECT_EQ(pending.get(), VORNA_BROKER_ERROR_CANCELLED);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fallback.connections(), 0);
    EXPECT_EQ(session.settings().port, broker.port_text());

    broker.release();  // the broker's one thread goes on to the next connection
    EXPECT_EQ(vorna_broker_request_desktop_list(handle_of(session), &list),
              VORNA_BROKER_ERROR_NONE);
    vorna_broker_free_desktop_list(list);
    EXPECT_EQ(hellos(broker), 2);
    EXPECT_EQ(fallback.connections(), 0);
}

// Every way of writing the IPv6 loopback a user may give, with or without the port, reaches a
// broker listening there.
TEST(SessionOverIpv6Broker, EveryFormOfTheAddressReachesTheBroker) {
    std::unique_ptr<TestBroker> broker;
    try {
        broker = std::make_unique<TestBroker>(vorna::testing::TestCertificates::generate(), true);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string port = broker->port_text();
    const struct {
        std::string address;
        const char* port;
    } cases[] = {
        {"::1", port.c_str()},
        {"[::1]", port.c_str()},
        {"[::1]:" + port, nullptr},
        {"[::1]:" + port, ""},
        {"0:0:0:0:0:0:0:1", port.c_str()},
        {"[0:0:0:0:0:0:0:1]:" + port, nullptr},
    };
    vorna::testing::BrokerLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " port " + (c.port == nullptr ? "null" : c.port));
        BrokerSession session(vorna_client_for(*broker));
        describe_client(session);
        broker->script({{200, hello_answer()}});
        const int before = hellos(*broker);
        ASSERT_EQ(vorna_broker_set_broker_address(handle_of(session), c.address.c_str(), c.port),
                  VORNA_BROKER_ERROR_NONE);
        int32_t method = -1;
        EXPECT_EQ(vorna_broker_get_auth_method(handle_of(session), &method),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(method, VORNA_BROKER_AUTH_METHOD_PASSWORD);
        EXPECT_EQ(hellos(*broker), before + 1);
    }
}

// ---- over a fake client ----------------------------------------------------------------------

TEST(SessionUrl, IsBuiltFromAddressAndPortOrIsTheRegistrationCode) {
    const struct {
        const char* address;
        const char* port;
        int32_t variant;
        const char* url;
        bool registrationCode;
    } cases[] = {
        {"broker.example", "443", 0, "https://broker.example:443", false},
        {"fe80::1%3", "443", 0, "https://[fe80::1%3]:443", false},
        {"[2001:db8::7]:8443", "443", 0, "https://[2001:db8::7]:8443", false},
        {"[2001:db8::7]", nullptr, 0, "https://[2001:db8::7]:443", false},
        {"10.0.0.1", nullptr, 0, "https://10.0.0.1:443", false},
        {"ABCD-EFGH", "443", 1, "ABCD-EFGH", true},
    };
    for (const auto& c : cases) {
        FakeSession fake;
        fake.session->setAddress(c.address, c.port);
        fake.session->settings().variant = c.variant;
        ASSERT_EQ(fake.session->connect({}), BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(fake.link->connections.size(), 1u);
        EXPECT_EQ(fake.link->connections[0].address, c.url);
        EXPECT_EQ(fake.link->connections[0].registrationCode, c.registrationCode);
        EXPECT_TRUE(fake.link->connections[0].securely);
    }
}

// Each way a broker can answer a request with a failure, and what the caller of the export
// gets: the public code of that failure and the broker's own words, or none.
TEST(SessionFailures, EachBrokerFailureReachesTheCallerWithItsCodeAndMessage) {
    auto list = [](const std::string& id, const std::string& text) {
        return vorna_client_document("2.1", "<get-resource-list-resp><result><result-id>" + id +
                                                "</result-id><result-str>" + text +
                                                "</result-str></result></get-resource-list-resp>");
    };
    auto error = [](const std::string& id, const std::string& inner) {
        return vorna_client_document(
            "2.1", "<error-resp><result><result-id>" + id + "</result-id>" + inner +
                       "</result><detected-by>broker</detected-by></error-resp>");
    };
    struct Row {
        const char* point;
        ScriptedAnswer answer;
        int32_t code;
        std::string message;
    };
    const std::vector<Row> rows{
        {"HTTP 500", {500, "", "text/plain"}, VORNA_BROKER_ERROR_HTTP_NOT_OK, ""},
        {"HTTP 404", {404, "", "text/plain"}, VORNA_BROKER_ERROR_HTTP_NOT_OK, ""},
        {"a body that is not XML", {200, "<unclosed"}, VORNA_BROKER_ERROR_MANGLED_RESPONSE, ""},
        {"an answer that lacks its result",
         {200, vorna_client_document("2.1", "<get-resource-list-resp/>")},
         VORNA_BROKER_ERROR_MANGLED_RESPONSE,
         "Brokering failed due to a malformed response received from the broker. Please see the "
         "client's logs for more details and report this failure to your system administrator."},
        {"an answer of another version",
         {200, vorna_client_document("2.2",
                                     "<get-resource-list-resp><result><result-id>"
                                     "LIST_SUCCESSFUL</result-id></result>"
                                     "</get-resource-list-resp>")},
         VORNA_BROKER_ERROR_PROTOCOL_UNSUPPORTED_VERSION,
         "Communication failed due to a brokering response received with an unexpected version. "
         "Please report this failure to your system administrator."},
        {"the session expired",
         {200, error("ERR_INVALID_SESSION", "<result-str>session expired</result-str>")},
         VORNA_BROKER_ERROR_INVALID_STATE,
         "session expired"},
        {"no session",
         {200, error("ERR_MISSING_SESSION", "<result-str>log on first</result-str>")},
         VORNA_BROKER_ERROR_INVALID_PARAMS,
         "log on first"},
        {"the broker's system failed",
         {200, error("ERR_BROKER_SYS_FAILED", "<result-str>database down</result-str>")},
         VORNA_BROKER_ERROR_PROTOCOL_BROKER_SYS_FAILED,
         "database down"},
        {"the agent failed",
         {200, error("ERR_VORNA_AGENT_FAILED", "<result-str>agent</result-str>")},
         VORNA_BROKER_ERROR_PROTOCOL_AGENT_FAILED,
         "agent"},
        {"an error unknown to the client",
         {200, error("ERR_NEW", "<result-str>new</result-str>")},
         VORNA_BROKER_ERROR_PROTOCOL_GENERIC,
         "new"},
        {"an error without its text",
         {200, error("ERR_CM_FAILED", "")},
         VORNA_BROKER_ERROR_MANGLED_RESPONSE,
         ""},
        {"no entitlement",
         {200, list("LIST_FAILED_NO_ENTITLEMENT", "not entitled")},
         VORNA_BROKER_ERROR_VM_LIST_NO_ENTITLEMENT,
         "not entitled"},
        {"an unknown user",
         {200, list("LIST_FAILED_NO_USER", "who")},
         VORNA_BROKER_ERROR_INVALID_STATE,
         "who"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        vorna::testing::BrokerLogCapture log;
        TestBroker broker;
        BrokerSession session(vorna_client_for(broker));
        aim_at(session, broker);
        broker.script({{200, hello_answer()}, row.answer});

        vorna_broker_desktop_list_t desktops = nullptr;
        EXPECT_EQ(vorna_broker_request_desktop_list(handle_of(session), &desktops), row.code);
        EXPECT_EQ(desktops, nullptr);
        vorna_broker_free_desktop_list(desktops);
        char message[512] = "?";
        uint32_t length = sizeof message;
        EXPECT_EQ(vorna_broker_get_broker_error_message(handle_of(session), message, &length),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(std::string(message), row.message);
        EXPECT_EQ(broker.requests().size(), 2u);  // the hello and the list: no retry
    }
}

// The same for the answers to a password and to a connection to a desktop.
TEST(SessionFailures, EachRefusedLogOnOrAllocationReachesTheCallerWithItsCodeAndMessage) {
    auto result = [](const std::string& id, const std::string& text) {
        return "<result><result-id>" + id + "</result-id><result-str>" + text +
               "</result-str></result>";
    };
    struct Row {
        const char* point;
        bool allocation;  // false: the password's answer
        std::string inner;
        int32_t code;
        std::string message;
    };
    const std::vector<Row> rows{
        {"a wrong password", false, result("AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD", "wrong"),
         VORNA_BROKER_ERROR_AUTH_UNKNOWN_USERNAME_PASSWORD, "wrong"},
        {"a user without resources", false, result("AUTH_FAILED_USER_HAS_NO_RESOURCE", "none"),
         VORNA_BROKER_ERROR_AUTH_USER_HAS_NO_RESOURCE, "none"},
        {"access denied", false, result("AUTH_FAILED_ACCESS_DENIED", "denied"),
         VORNA_BROKER_ERROR_AUTH_FAILED_ACCESS_DENIED, "denied"},
        {"no licence", true, result("ALLOC_FAILED_NO_LICENSE", "buy more"),
         VORNA_BROKER_ERROR_CONNECT_DESKTOP_NO_LICENSE,
         "Vorna Agent has no available licenses to launch the remote session.\n\nbuy more"},
        {"try again later", true, result("ALLOC_PENDING_TRY_AGAIN", "busy"),
         VORNA_BROKER_ERROR_CONNECT_DESKTOP_ALLOC_PENDING_TRY_AGAIN, "busy"},
        {"the agent could not be allocated", true, result("ALLOC_FAILED_TO_ALLOCATE_AGENT", "gone"),
         VORNA_BROKER_ERROR_CONNECT_DESKTOP_FAILED, "gone"},
        {"an unknown user", true, result("ALLOC_FAILED_NO_USER", "who"), VORNA_BROKER_ERROR_FAILED,
         "who"},
        {"a failure unknown to the client", true, result("ALLOC_FAILED_LICENSE", "licence"),
         VORNA_BROKER_ERROR_PROTOCOL_GENERIC, "licence"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        vorna::testing::BrokerLogCapture log;
        TestBroker broker;
        BrokerSession session(vorna_client_for(broker));
        aim_at(session, broker);
        const std::string answer =
            row.allocation
                ? vorna_client_document(
                      "2.1", "<allocate-resource-resp>" + row.inner + "</allocate-resource-resp>")
                : vorna_client_document("2.1", "<authenticate-resp method=\"password\">" +
                                                   row.inner + "</authenticate-resp>");
        broker.script({{200, hello_answer()}, {200, answer}});

        vorna_broker_desktop_connection_t info = nullptr;
        const int32_t code =
            row.allocation
                ? vorna_broker_connect_to_desktop(handle_of(session), "d1", nullptr, &info)
                : vorna_broker_send_password(handle_of(session), "user", "CORP", "secret");
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(info, nullptr);
        char message[512] = "?";
        uint32_t length = sizeof message;
        EXPECT_EQ(vorna_broker_get_broker_error_message(handle_of(session), message, &length),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(std::string(message), row.message);
    }
}

// An allocation that waits for a password names the domains to offer; the caller reads them
// with the domain getters, in place of the log-in's (CORP, from the hello).
TEST(SessionFailures, AnAllocationWaitingForAPasswordOffersItsOwnDomains) {
    const struct {
        const char* point;
        const char* domains;
        std::vector<std::string> offered;
    } rows[] = {
        {"two domains", "<domains><domain>D1</domain><domain>D2</domain></domains>", {"D1", "D2"}},
        {"no domains", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        TestBroker broker;
        BrokerSession session(vorna_client_for(broker));
        aim_at(session, broker);
        broker.script(
            {{200, hello_answer()},
             {200,
              vorna_client_document(
                  "2.1", std::string("<allocate-resource-resp><result><result-id>"
                                     "ALLOC_PENDING_AUTHENTICATION</result-id><result-str>password "
                                     "first</result-str></result><authenticate-session "
                                     "method=\"password\">") +
                             row.domains + "</authenticate-session></allocate-resource-resp>")}});

        vorna_broker_desktop_connection_t info = nullptr;
        ASSERT_EQ(vorna_broker_connect_to_desktop(handle_of(session), "d1", nullptr, &info),
                  VORNA_BROKER_ERROR_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
        EXPECT_EQ(info, nullptr);
        int32_t count = -1;
        ASSERT_EQ(vorna_broker_get_num_auth_domains(handle_of(session), &count), 0);
        std::vector<std::string> offered;
        for (int32_t index = 0; index < count; ++index) {
            char domain[16] = "?";
            uint32_t length = sizeof domain;
            EXPECT_EQ(vorna_broker_get_auth_domain(handle_of(session), static_cast<uint32_t>(index),
                                                   domain, &length),
                      0);
            offered.emplace_back(domain);
        }
        EXPECT_EQ(offered, row.offered);
    }
}

TEST(SessionRequests, WithoutAnAddressEveryBlockingExportIsInvalidState) {
    FakeSession fake;
    fake.session->settings().address.clear();
    int32_t method = 0;
    EXPECT_EQ(vorna_broker_get_auth_method(fake.handle(), &method),
              VORNA_BROKER_ERROR_INVALID_STATE);
    EXPECT_TRUE(fake.link->connections.empty());
}

TEST(SessionRequests, AHelloOnlyBeforeTheFirstOfTwoExportsAndEachOnItsOwnConnection) {
    FakeSession fake;
    int32_t method = 0;
    EXPECT_EQ(vorna_broker_get_auth_method(fake.handle(), &method), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_send_securid_wait(fake.handle()), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(fake.link->operations,
              (std::vector<std::string>{"hello", "authentication-configuration", "securid-wait"}));
    EXPECT_EQ(fake.link->connections.size(), 3u);
    EXPECT_EQ(fake.link->disconnects, 3);
}

TEST(SessionRequests, AFailedRequestKeepsTheBrokersMessageAndAFailedConnectionNone) {
    FakeSession fake;
    fake.link->result = BrokerResult(BrokerResult::ERROR_CODE_AUTH_BLOCKED, "blocked");
    EXPECT_EQ(vorna_broker_send_securid_wait(fake.handle()), VORNA_BROKER_ERROR_AUTH_BLOCKED);
    EXPECT_EQ(fake.session->results().lastErrorMessage, "blocked");

    fake.link->connectCodes = {BrokerResult::ERROR_CODE_CONNECT_FAILED};
    EXPECT_EQ(vorna_broker_send_securid_wait(fake.handle()), VORNA_BROKER_ERROR_CONNECT_FAILED);
    EXPECT_EQ(fake.session->results().lastErrorMessage, "");
}

TEST(SessionClearing, AFreshSessionSendsNothingAndAGreetedOneLogsOut) {
    FakeSession fake;
    EXPECT_EQ(vorna_broker_clear_session(fake.handle()), VORNA_BROKER_ERROR_NONE);
    EXPECT_TRUE(fake.link->operations.empty());

    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(vorna_broker_clear_session(fake.handle()), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(fake.link->operations, (std::vector<std::string>{"hello", "logout"}));
    EXPECT_FALSE(fake.session->sessionEstablished());
    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);  // a new hello
    EXPECT_EQ(fake.link->operations.back(), "hello");
}

TEST(SessionClearing, AFailedLogOutKeepsTheSessionButForgetsTheHello) {
    FakeSession fake;
    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
    fake.link->result = BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "no");
    EXPECT_EQ(vorna_broker_clear_session(fake.handle()), VORNA_BROKER_ERROR_PROTOCOL_GENERIC);
    EXPECT_TRUE(fake.session->sessionEstablished());
    EXPECT_EQ(fake.session->results().lastErrorMessage, "no");
}

TEST(SessionCancel, GoesToTheProtocolClient) {
    FakeSession fake;
    vorna_broker_cancel(fake.handle());
    EXPECT_EQ(fake.link->cancels, 1);
}

// vorna_broker_cancel from a thread of its own; returns once the cancel has been made.
void cancel_from_another_thread(vorna_broker_handle_t handle) {
    std::thread([handle] { vorna_broker_cancel(handle); }).join();
}

// A cancel that reaches the client while none of its operations is pending ends nothing
// there: the session ends the export before its next step, and closes what it opened.
TEST(SessionCancel, ACancelBetweenTwoStepsEndsTheExportBeforeTheNextOne) {
    const struct {
        int afterRun;  // 1: the hello's connection, 2: the hello, 3: the request's connection
        std::vector<std::string> operations;
        size_t connections;
    } cases[] = {{1, {}, 1}, {2, {"hello"}, 1}, {3, {"hello"}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterRun);
        FakeSession fake;
        int runs = 0;
        fake.link->afterRun = [&] {
            if (++runs == c.afterRun) cancel_from_another_thread(fake.handle());
        };
        vorna_broker_desktop_list_t list = nullptr;
        EXPECT_EQ(vorna_broker_request_desktop_list(fake.handle(), &list),
                  VORNA_BROKER_ERROR_CANCELLED);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(fake.link->operations, c.operations);
        EXPECT_EQ(fake.link->connections.size(), c.connections);
        EXPECT_EQ(fake.link->disconnects, static_cast<int>(c.connections));
    }
}

// A cancel that comes after the session's check but before the step's operation is pending
// is dropped by the client; the session hands it on to that operation.
TEST(SessionCancel, ACancelAsAStepStartsEndsThatStepsOperation) {
    const struct {
        const char* operation;
        std::vector<std::string> operations;
    } cases[] = {
        {"connect", {}}, {"hello", {"hello"}}, {"desktop-list", {"hello", "desktop-list"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        FakeSession fake;
        bool cancelled = false;
        fake.link->onStart = [&](const std::string& operation) {
            if (operation == c.operation && !cancelled) {
                cancelled = true;
                cancel_from_another_thread(fake.handle());
            }
        };
        vorna_broker_desktop_list_t list = nullptr;
        EXPECT_EQ(vorna_broker_request_desktop_list(fake.handle(), &list),
                  VORNA_BROKER_ERROR_CANCELLED);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(fake.link->operations, c.operations);
    }
}

// The smart-card log-on hands the PIN to the client (which opens the card with it) as it sends
// its request: a cancel that came while the card's connection was made ends the log-on first.
TEST(SessionCancel, ACancelBeforeTheCardLogOnIsSentKeepsThePinBack) {
    vorna::testing::BrokerLogCapture log;
    vorna::testing::FakeIccResourceManager cards;
    cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
    const struct {
        int afterRun;  // 2: the hello, 3: the card's connection
        int32_t result;
        size_t connections;
    } cases[] = {
        {2, VORNA_BROKER_ERROR_INVALID_STATE, 1},  // the card's connection is not made
        {3, VORNA_BROKER_ERROR_CANCELLED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterRun);
        FakeSession fake;
        fake.session->setSmartCardResourceManager(&cards.api());
        int runs = 0;
        fake.link->afterRun = [&] {
            if (++runs == c.afterRun) cancel_from_another_thread(fake.handle());
        };
        EXPECT_EQ(vorna_broker_send_smart_card_authentication(fake.handle(), "Reader 0", 0,
                                                              "123456", nullptr, nullptr, 0),
                  c.result);
        EXPECT_EQ(fake.link->operations, std::vector<std::string>{"hello"});
        EXPECT_EQ(fake.link->connections.size(), c.connections);
        EXPECT_EQ(fake.link->disconnects, static_cast<int>(c.connections));
    }
}

// The card's certificate is read twice in a log-on: by the export, without a PIN, and by the
// client as it opens the card with the PIN. A cancel while either read is under way ends the
// log-on once the read is over, before anything of it reaches the broker: the export's
// connection fails, or the client reports the cancel at once. The card is let go and no freed
// block holds the PIN.
TEST(SessionCancel, ACancelWhileTheCardsCertificateIsReadEndsTheLogOnUnsent) {
    const struct {
        int cancelAtRead;  // 1: the export's read, 2: the client's
        int32_t result;
        int reads;
    } cases[] = {
        {1, VORNA_BROKER_ERROR_INVALID_STATE, 1},  // the log-on's connection is not made
        {2, VORNA_BROKER_ERROR_CANCELLED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancelAtRead);
        vorna::testing::BrokerLogCapture log;
        vorna::testing::FakeIccResourceManager cards;
        cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
        TestBroker broker;
        BrokerSession session(vorna_client_for(broker, &cards.api()));
        session.setSmartCardResourceManager(&cards.api());
        aim_at(session, broker);
        broker.script({{200, hello_answer()},
                       {200, vorna_client_document(
                                 "2.1",
                                 "<authenticate-resp method=\"smart-card\"><result><result-id>"
                                 "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result>"
                                 "</authenticate-resp>")}});
        int reads = 0;
        cards.onCertificate = [&] {
            if (++reads == c.cancelAtRead) cancel_from_another_thread(handle_of(session));
        };
        vorna::testing::FreedSecretWatch pinWatch("123456");
        EXPECT_EQ(vorna_broker_send_smart_card_authentication(handle_of(session), "Reader 0", 0,
                                                              "123456", nullptr, nullptr, 0),
                  c.result);
        EXPECT_EQ(pinWatch.stop(), 0);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(broker.requests().size(), 1u);  // the hello
        EXPECT_EQ(cards.mostConnectedCards, 1);
        EXPECT_EQ(cards.connectedCards, 0);
        EXPECT_EQ(cards.openContexts, 0);
    }
}

TEST(SessionCancel, ACancelBeforeAnExportIsForgottenWhenItStarts) {
    vorna::testing::BrokerLogCapture log;
    vorna::testing::FakeIccResourceManager cards;
    cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
    FakeSession fake;
    fake.session->setSmartCardResourceManager(&cards.api());

    cancel_from_another_thread(fake.handle());
    int32_t method = -1;
    EXPECT_EQ(vorna_broker_get_auth_method(fake.handle(), &method), VORNA_BROKER_ERROR_NONE);
    cancel_from_another_thread(fake.handle());
    EXPECT_EQ(vorna_broker_send_smart_card_authentication(fake.handle(), "Reader 0", 0, "123456",
                                                          nullptr, nullptr, 0),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(fake.link->operations,
              (std::vector<std::string>{"hello", "authentication-configuration", "smart-card"}));
}

// A stop at each step of each export: the broker's answer of that step is held, then the
// export is cancelled or the broker goes away. The export returns once, with the cancel's code
// or a failure (never success), the client's descriptors and threads go back to what they were,
// and the next export of the same handle works.
struct StopStep {
    const char* name;
    bool greetAgain;  // the step is a hello: the export after a locale change greets again
    std::function<int32_t(vorna_broker_handle_t)> run;
};

void PrintTo(const StopStep& step, std::ostream* out) {
    *out << step.name;
}

class ExportStops : public ::testing::TestWithParam<std::tuple<StopStep, bool>> {
protected:
    // The broker answers every request by its kind: a held one only when scripted.
    static ScriptedAnswer answer_for(const vorna::testing::ReceivedRequest& request) {
        if (request.body.find("<hello>") != std::string::npos) return {200, hello_answer()};
        return {200, resource_list()};
    }
    void start_broker() {
        broker.emplace(certificates);
        broker->respond_with(&ExportStops::answer_for);
        if (!session) {
            session.emplace(vorna_client_for(*broker));
            describe_client(*session);
        }
        session->setAddress("localhost", broker->port_text().c_str());
    }
    vorna_broker_handle_t handle() { return handle_of(*session); }
    static bool lookupThreadsGone() {
        return vorna::testing::waitUntilNoThreadNamed(broker_link::kNameLookupThreadName,
                                                      std::chrono::seconds(10));
    }
    // What the client holds with no broker in the process.
    static std::pair<int, long> held() {
        return {vorna::testing::openDescriptorsOfThisProcess(),
                vorna::testing::threadsOfThisProcess()};
    }

    vorna::testing::BrokerLogCapture log;
    vorna::testing::TestCertificates certificates = vorna::testing::TestCertificates::generate();
    std::optional<vorna::testing::TestBroker> broker;
    std::optional<BrokerSession> session;
};

TEST_P(ExportStops, EndTheExportOnceAndLeaveTheHandleUsable) {
    // Named, not bound: clang takes no structured binding into the lambda below.
    const StopStep& step = std::get<0>(GetParam());
    const bool brokerGoes = std::get<1>(GetParam());
    // A greeted session, its broker gone: what the client keeps between exports.
    start_broker();
    int32_t method = 0;
    ASSERT_EQ(vorna_broker_get_auth_method(handle(), &method), VORNA_BROKER_ERROR_NONE);
    broker.reset();
    // The greeting's name lookup ends on its own thread after its answer: not counted.
    ASSERT_TRUE(lookupThreadsGone());
    const std::pair<int, long> before = held();

    start_broker();
    if (step.greetAgain) {
        ASSERT_EQ(vorna_broker_set_locale(handle(), "de_DE"), 0);
    }
    ScriptedAnswer stalled{200, resource_list()};
    stalled.held = true;
    broker->script({stalled});
    auto pending = std::async(std::launch::async, [&] { return step.run(handle()); });
    ASSERT_TRUE(broker->wait_for_requests(1));  // the step's request, its answer held
    if (brokerGoes) {
        broker.reset();
    } else {
        vorna_broker_cancel(handle());
    }
    const int32_t result = pending.get();
    if (brokerGoes) {
        EXPECT_NE(result, VORNA_BROKER_ERROR_NONE) << step.name;
        EXPECT_NE(result, VORNA_BROKER_ERROR_CANCELLED) << step.name;
        start_broker();
    } else {
        EXPECT_EQ(result, VORNA_BROKER_ERROR_CANCELLED) << step.name;
        broker->release();
    }
    vorna_broker_desktop_list_t list = nullptr;
    EXPECT_EQ(vorna_broker_request_desktop_list(handle(), &list), VORNA_BROKER_ERROR_NONE)
        << step.name;
    vorna_broker_free_desktop_list(list);
    broker.reset();
    EXPECT_TRUE(vorna::testing::eventually([&] { return held() == before; }))
        << step.name << ": descriptors " << held().first << " (were " << before.first
        << "), threads " << held().second << " (were " << before.second << ")";
}

// The same stops while the export's connection hangs in its TLS handshake.
TEST_P(ExportStops, InTheHandshakeEndTheExportOnceAndLeaveTheHandleUsable) {
    const StopStep& step = std::get<0>(GetParam());
    const bool brokerGoes = std::get<1>(GetParam());
    start_broker();
    int32_t method = 0;
    ASSERT_EQ(vorna_broker_get_auth_method(handle(), &method), VORNA_BROKER_ERROR_NONE);
    broker.reset();
    ASSERT_TRUE(lookupThreadsGone());
    const std::pair<int, long> before = held();

    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(certificates);
    options.holdHandshake = true;
    std::optional<vorna::testing::TlsPeer> silent;
    silent.emplace(options, [](vorna::testing::TlsConnection&) {});
    session->setAddress("localhost", std::to_string(silent->port()).c_str());
    if (step.greetAgain) {
        ASSERT_EQ(vorna_broker_set_locale(handle(), "en_GB"), 0);
    }
    auto pending = std::async(std::launch::async, [&] { return step.run(handle()); });
    ASSERT_TRUE(vorna::testing::eventually([&] { return silent->connections() >= 1; }));
    if (brokerGoes) {
        silent.reset();
    } else {
        vorna_broker_cancel(handle());
    }
    const int32_t result = pending.get();
    if (brokerGoes) {
        EXPECT_NE(result, VORNA_BROKER_ERROR_NONE) << step.name;
        EXPECT_NE(result, VORNA_BROKER_ERROR_CANCELLED) << step.name;
    } else {
        EXPECT_EQ(result, VORNA_BROKER_ERROR_CANCELLED) << step.name;
        silent->releaseHandshake();
        silent.reset();
    }
    start_broker();
    vorna_broker_desktop_list_t list = nullptr;
    EXPECT_EQ(vorna_broker_request_desktop_list(handle(), &list), VORNA_BROKER_ERROR_NONE)
        << step.name;
    vorna_broker_free_desktop_list(list);
    broker.reset();
    EXPECT_TRUE(vorna::testing::eventually([&] { return held() == before; }))
        << step.name << ": descriptors " << held().first << " (were " << before.first
        << "), threads " << held().second << " (were " << before.second << ")";
}

const StopStep kStopSteps[] = {
    {"hello", true,
     [](vorna_broker_handle_t h) {
         int32_t method = 0;
         return vorna_broker_get_auth_method(h, &method);
     }},
    {"authenticate", false,
     [](vorna_broker_handle_t h) { return vorna_broker_send_password(h, "user", "CORP", "pw"); }},
    {"list", false,
     [](vorna_broker_handle_t h) {
         vorna_broker_desktop_list_t list = nullptr;
         const int32_t result = vorna_broker_request_desktop_list(h, &list);
         vorna_broker_free_desktop_list(list);
         return result;
     }},
    {"allocate", false,
     [](vorna_broker_handle_t h) {
         vorna_broker_desktop_connection_t info = nullptr;
         const int32_t result = vorna_broker_connect_to_desktop(h, "d1", nullptr, &info);
         vorna_broker_free_desktop_connection_info(info);
         return result;
     }},
    {"operation", false,
     [](vorna_broker_handle_t h) { return vorna_broker_perform_desktop_operation(h, "d1", 0); }},
    {"logout", false, [](vorna_broker_handle_t h) { return vorna_broker_clear_session(h); }},
};

INSTANTIATE_TEST_SUITE_P(Session, ExportStops,
                         ::testing::Combine(::testing::ValuesIn(kStopSteps), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_broker_gone" : "_cancelled");
                         });

}  // namespace
}  // namespace vorna::broker::session_test

namespace vorna::broker::session_test {
namespace {

int32_t quietLine(uint64_t, int32_t, int32_t, const char*, va_list) {
    return 0;
}

// Handles are independent: an application's threads each run their own handle's exports at
// once (a hello, the desktop list, a log-out, the getters of what came back), each against a
// broker of its own, while another thread sets the library's log hooks.
TEST(SessionsOnTwoThreads, RunTheirExportsAtOnceEachOnItsOwnHandle) {
    vorna::testing::BrokerLogCapture log;
    constexpr int kRounds = 4;
    constexpr int kThreads = 2;
    std::vector<std::unique_ptr<TestBroker>> brokers;
    std::vector<std::unique_ptr<BrokerSession>> sessions;
    for (int i = 0; i < kThreads; ++i) {
        brokers.push_back(std::make_unique<TestBroker>());
        brokers.back()->respond_with([](const vorna::testing::ReceivedRequest& request) {
            // The goodbye's answer is not read: any document does.
            const bool hello = request.body.find("<hello>") != std::string::npos;
            return ScriptedAnswer{200, hello ? hello_answer() : resource_list()};
        });
        sessions.push_back(std::make_unique<BrokerSession>(vorna_client_for(*brokers.back())));
        aim_at(*sessions.back(), *brokers.back());
    }
    const vorna_broker_log_function_t capturing = broker_log_function();
    std::atomic<bool> done{false};
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> results(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            vorna_broker_handle_t handle = handle_of(*sessions[i]);
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                vorna_broker_desktop_list_t list = nullptr;
                results[i].push_back(vorna_broker_request_desktop_list(handle, &list));
                int32_t count = -1;
                results[i].push_back(vorna_broker_get_num_desktops(list, &count));
                vorna_broker_free_desktop_list(list);
                char name[64];
                uint32_t nameLength = sizeof name;
                char version[64];
                uint32_t versionLength = sizeof version;
                char platform[64];
                uint32_t platformLength = sizeof platform;
                results[i].push_back(vorna_broker_get_broker_info(
                    handle, name, &nameLength, version, &versionLength, platform, &platformLength));
                results[i].push_back(vorna_broker_clear_session(handle));
            }
        });
    }
    std::thread hooks([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            vorna_broker_set_log_function(&quietLine);
            vorna_broker_set_log_function(capturing);
        }
    });
    for (int i = 0; i < kThreads; ++i) threads[i].join();
    done.store(true);
    hooks.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], std::vector<int32_t>(4 * kRounds, VORNA_BROKER_ERROR_NONE))
            << "handle " << i;
    }
}

}  // namespace
}  // namespace vorna::broker::session_test
