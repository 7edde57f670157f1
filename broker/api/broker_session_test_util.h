// Test equipment of the broker-session tests: a protocol client that answers from its
// members without any network, and handles made over it or over a real Vorna client that
// trusts the loopback test broker.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/api/broker_session.h"
#include "broker/api/view_broker_link_test_util.h"
#include "broker/protocol/vorna_client_factory.h"
#include "testing/broker/test_broker.h"

namespace vorna::broker::session_test {

using namespace vorna::broker::client;

// Every operation records its name and queues its answer; run_until_done hands the answers
// out, as a real client does inside its I/O loop. As the real transport does, a cancel ends
// the answers pending when it comes as cancelled and is dropped when none is.
class FakeBrokerLink final : public iBrokerLink {
public:
    struct Connection {
        std::string address;
        bool registrationCode = false;
        bool securely = false;
        broker_link::ClientCertificate certificate;
    };

    explicit FakeBrokerLink(std::uint32_t tag = 0x564F524E) : tag_(tag) { auth.method = 0; }

    // What the operations answer.
    std::deque<BrokerResult::eERROR_CODE> connectCodes;  // then success
    CertResult certResult;
    std::deque<BrokerResult> helloResults;  // then success
    HelloResult hello;
    cAUTH_RESULT helloAuth;
    BrokerResult result;  // of every other request
    cAUTH_RESULT auth;
    cDESKTOP_LIST_RESULT desktops;
    cDESKTOP_CONNECTION_RESULT connection;

    // What the session asked.
    std::vector<Connection> connections;
    std::vector<std::string> operations;
    VariableMap helloVariables;            // of the latest hello
    std::vector<std::string> credentials;  // the texts of the latest credential request, in order
    std::vector<cAUTH_DIALOG_FIELD> dialogFields;
    std::string buttonId;
    bool disclaimerAccepted = false;
    std::int64_t timeoutMs = 0;
    int disconnects = 0;
    int cancels = 0;
    std::vector<bool> ipv6Flags;                // every enable_ipv6 flag, in order
    std::vector<std::string> enabledProtocols;  // every enable_protocol name, in order

    // What the client reports as the address it connected to.
    void set_resolved_address(std::string address) { brokerIpAddress_ = std::move(address); }

    // Hooks where a test lets a cancel land: as an operation starts, before its answer is
    // pending ("connect", "hello" or the request's name), and after run_until_done handed
    // out the answers, before the session's next step.
    std::function<void(const std::string& operation)> onStart;
    std::function<void()> afterRun;

    std::uint32_t get_protocol_tag() const override { return tag_; }
    bool connect_to_broker(const std::string& address, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&,
                           bool securely, bool, const broker_link::ClientCertificate& certificate,
                           ConnectCallback callback, bool registrationCode) override {
        started("connect");
        connections.push_back({address, registrationCode, securely, certificate});
        BrokerResult::eERROR_CODE code = BrokerResult::ERROR_CODE_NONE;
        if (!connectCodes.empty()) {
            code = connectCodes.front();
            connectCodes.pop_front();
        }
        later([this, code, callback] { callback(outcome(BrokerResult(code)), certResult); });
        return true;
    }
    void disconnect_from_broker() override { ++disconnects; }
    void send_hello(const VariableMap& variables, HelloCallback callback) override {
        started("hello");
        helloVariables = variables;
        operations.push_back("hello");
        BrokerResult answer;
        if (!helloResults.empty()) {
            answer = helloResults.front();
            helloResults.pop_front();
        }
        later([this, answer, callback] { callback(outcome(answer), hello, helloAuth); });
    }
    void get_authentication_configuration(AuthCallback callback) override {
        auth_answer("authentication-configuration", std::move(callback));
    }
    void send_password_authentication(const SecureString& user, const SecureString& password,
                                      const SecureString& domain, AuthCallback callback) override {
        credentials = {plain(user), plain(password), plain(domain)};
        auth_answer("password", std::move(callback));
    }
    void send_alloc_pending_password(const SecureString& user, const SecureString& password,
                                     const SecureString& domain,
                                     ConnectionCallback callback) override {
        credentials = {plain(user), plain(password), plain(domain)};
        connection_answer("alloc-pending-password", std::move(callback));
    }
    void send_dialog_authentication(const std::string& button,
                                    const std::vector<cAUTH_DIALOG_FIELD>& fields,
                                    AuthCallback callback) override {
        buttonId = button;
        dialogFields = fields;
        auth_answer("dialog", std::move(callback));
    }
    void send_oauth_authentication(const SecureString& token, AuthCallback callback) override {
        credentials = {plain(token)};
        auth_answer("oauth", std::move(callback));
    }
    BrokerResult::eERROR_CODE send_smart_card_authentication(const std::string&, std::int32_t,
                                                             const SecureString&, std::int32_t,
                                                             const std::string&,
                                                             AuthCallback callback, std::int32_t*,
                                                             std::int32_t) override {
        auth_answer("smart-card", std::move(callback));
        return BrokerResult::ERROR_CODE_NONE;
    }
    void send_securid_authentication(const SecureString& user, const SecureString& passcode,
                                     AuthCallback callback) override {
        credentials = {plain(user), plain(passcode)};
        auth_answer("securid", std::move(callback));
    }
    void send_securid_token_code(const SecureString& code, AuthCallback callback) override {
        credentials = {plain(code)};
        auth_answer("securid-token", std::move(callback));
    }
    void send_securid_pinchange(const SecureString& pin, const SecureString& pinAgain,
                                AuthCallback callback) override {
        credentials = {plain(pin), plain(pinAgain)};
        auth_answer("securid-pin", std::move(callback));
    }
    void send_securid_wait(AuthCallback callback) override {
        auth_answer("securid-wait", std::move(callback));
    }
    void send_accept_disclaimer(bool accepted, AuthCallback callback) override {
        disclaimerAccepted = accepted;
        auth_answer("disclaimer", std::move(callback));
    }
    void send_new_password(const SecureString& domain, const SecureString& user,
                           const SecureString& oldPassword, const SecureString& newPassword,
                           const SecureString& newPasswordAgain, AuthCallback callback) override {
        credentials = {plain(domain), plain(user), plain(oldPassword), plain(newPassword),
                       plain(newPasswordAgain)};
        auth_answer("new-password", std::move(callback));
    }
    void send_get_desktop_list_request(DesktopListCallback callback) override {
        started("desktop-list");
        operations.push_back("desktop-list");
        later([this, callback] { callback(outcome(result), desktops); });
    }
    void send_connect_to_desktop(const std::string&, const VariableMap&,
                                 ConnectionCallback callback, std::int64_t timeout) override {
        timeoutMs = timeout;
        connection_answer("connect-to-desktop", std::move(callback));
    }
    void send_perform_desktop_operation(const std::string&, eVORNA_BROKER_DESKTOP_CMD operation,
                                        DesktopOperationCallback callback) override {
        started("operation-" + std::to_string(operation));
        operations.push_back("operation-" + std::to_string(operation));
        later([this, operation, callback] { callback(outcome(result), operation); });
    }
    void send_do_logout(ResultCallback callback) override {
        started("logout");
        operations.push_back("logout");
        later([this, callback] { callback(outcome(result)); });
    }
    std::string get_protocol_name() const override { return "Fake"; }
    void enable_ipv6(bool enabled) override { ipv6Flags.push_back(enabled); }
    void enable_protocol(std::string_view name) override { enabledProtocols.emplace_back(name); }
    void run_until_done(bool) override {
        while (!queue_.empty()) {
            auto next = std::move(queue_.front());
            queue_.pop_front();
            next();
        }
        cancelPending_ = false;
        if (afterRun) {
            afterRun();
        }
    }
    void cancel() override {
        ++cancels;
        cancelPending_ = cancelPending_ || !queue_.empty();
    }
    void set_client_log_id(const std::string&) override {}
    std::string get_client_log_id() const override { return {}; }
    void set_oauth_enabled(bool enabled) override { oauthEnabled_ = enabled; }
    void set_smart_card_enabled(bool enabled) override { smartCardEnabled_ = enabled; }
    bool is_oauth_enabled() const override { return oauthEnabled_; }
    bool is_smart_card_enabled() const override { return smartCardEnabled_; }

private:
    static std::string plain(const SecureString& text) { return {text.data(), text.size()}; }
    void later(std::function<void()> step) { queue_.push_back(std::move(step)); }
    void started(const std::string& operation) {
        if (onStart) {
            onStart(operation);
        }
    }
    BrokerResult outcome(BrokerResult answer) const {
        return cancelPending_ ? BrokerResult(BrokerResult::ERROR_CODE_CANCELLED) : answer;
    }
    void auth_answer(const char* name, AuthCallback callback) {
        started(name);
        operations.push_back(name);
        later([this, callback] { callback(outcome(result), auth); });
    }
    void connection_answer(const char* name, ConnectionCallback callback) {
        started(name);
        operations.push_back(name);
        later([this, callback] { callback(outcome(result), connection); });
    }

    std::uint32_t tag_;
    std::deque<std::function<void()>> queue_;
    bool cancelPending_ = false;  // a cancel came while answers were pending
};

inline vorna_broker_handle_t handle_of(BrokerSession& session) {
    return reinterpret_cast<vorna_broker_handle_t>(&session);
}

// A session over a fake client with an address set; the fake stays reachable.
struct FakeSession {
    explicit FakeSession(std::uint32_t tag = 0x564F524E) {
        auto owned = std::make_unique<FakeBrokerLink>(tag);
        link = owned.get();
        session = std::make_unique<BrokerSession>(std::move(owned));
        session->setAddress("broker.example", "443");
    }
    vorna_broker_handle_t handle() { return handle_of(*session); }

    FakeBrokerLink* link = nullptr;
    std::unique_ptr<BrokerSession> session;
};

// The real Vorna broker-protocol client, trusting only the test broker's CA.
inline std::unique_ptr<iBrokerLink> vorna_client_for(const vorna::testing::TestBroker& broker,
                                                     const quil_iccrm_api* smartCards = nullptr) {
    VornaClientOptions options;
    options.importer =
        std::make_unique<vorna::testing::TestCaImporter>(broker.certificates().caPem);
    options.smartCards = smartCards;
    return make_vorna_broker_link(std::move(options));
}

// Names the session's client as the tests' Vorna Client 4.0 on linux.
inline void describe_client(BrokerSession& session) {
    session.settings().productName = "Vorna Client";
    session.settings().productVersion = "4.0";
    session.settings().platform = "linux";
}

// The same, and points the session at the loopback test broker.
inline void aim_at(BrokerSession& session, const vorna::testing::TestBroker& broker) {
    describe_client(session);
    session.setAddress("localhost", broker.port_text().c_str());
}

// A Vorna broker's hello answer asking for a password in domain CORP, with the capabilities
// element `caps` (none for empty text).
inline std::string hello_answer(
    const std::string& version = "2.1",
    const std::string& caps = "<caps><cap>CAP_EXTENDED_PROTOCOLS</cap></caps>") {
    return vorna::testing::vorna_client_document(
        version,
        "<hello-resp><brokers-info><broker-info><product-name>Session Broker</product-name>"
        "<product-version>5.1</product-version><platform>linux</platform><locale>en_US</locale>"
        "<ip-address>127.0.0.1</ip-address><hostname>b</hostname></broker-info></brokers-info>" +
            caps +
            "<next-authentication><authentication-methods>"
            "<method>AUTHENTICATE_VIA_PASSWORD</method></authentication-methods>"
            "<domains><domain>CORP</domain></domains></next-authentication></hello-resp>");
}

}  // namespace vorna::broker::session_test
