// The object behind a broker handle: one protocol client, the settings the setter exports
// store, the results of the latest exchanges for the getters, and the one pattern every
// blocking export follows (hello when needed, connect, request, I/O loop on the caller's
// thread, disconnect). Every request travels on a connection of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "broker/api/vorna_broker.h"
#include "broker/protocol/broker_link_interface.h"
#include "broker/protocol/broker_results.h"
#include "broker/transport/quil_iccrm.h"

namespace vorna::broker {

using client::BrokerResult;
using client::iBrokerLink;
using ErrorCode = BrokerResult::eERROR_CODE;

// Makes the protocol client for a type tag: the Vorna broker-protocol client for VORN, the
// View client for VIEW, none for any other tag (and none for VORN while the legacy client
// is asked for, which this library does not carry).
std::unique_ptr<iBrokerLink> create_protocol_client(uint32_t typeTag);

// What the setters store.
struct SessionSettings {
    int32_t variant = 0;  // 1: the address is a registration code
    std::string productName;
    std::string productVersion = "0.0";
    std::string platform;
    std::string locale = "en_US";
    std::string address;
    std::string port;
    std::string timeZone;
    bool automaticPort = false;  // set without a port: 443, then 60443
    bool failIfUnverified = true;
    VariableMap helloVariables;
    uint32_t connectToDesktopTimeoutSeconds = 180;
};

// What the latest exchanges left for the getters; each replaces its field whole.
struct SessionResults {
    BrokerResult last;
    client::HelloResult hello;
    client::CertResult certificate;
    client::cAUTH_RESULT auth;
    client::cDESKTOP_LIST_RESULT desktops;
    client::cDESKTOP_CONNECTION_RESULT connection;
    bool helloReceived = false;
    std::string lastErrorMessage;
};

class BrokerSession {
public:
    static constexpr const char* kAutomaticPort = "443";
    static constexpr const char* kFallbackPort = "60443";

    explicit BrokerSession(uint32_t typeTag);
    // Over a given protocol client (tests); the tag is the client's.
    explicit BrokerSession(std::unique_ptr<iBrokerLink> client);
    ~BrokerSession();

    BrokerSession(const BrokerSession&) = delete;
    BrokerSession& operator=(const BrokerSession&) = delete;

    bool hasProtocolClient() const { return client_ != nullptr; }
    // VORN or VIEW; 0 when the tag named no protocol client.
    uint32_t protocolTag() const { return protocolTag_; }
    iBrokerLink* client() const { return client_.get(); }

    SessionSettings& settings() { return settings_; }
    SessionResults& results() { return results_; }
    const SessionResults& results() const { return results_; }

    void setAddress(std::string address, const char* port);
    // The next blocking export starts with a new hello.
    void forgetHello() { helloDone_ = false; }
    bool sessionEstablished() const { return sessionEstablished_; }

    // The two ports the automatic fall-back uses; tests point them at loopback ports.
    void setAutomaticPortsForTests(std::string first, std::string fallback);
    // The card layer of the smart-card log-on; by default the library's resource manager.
    void setSmartCardResourceManager(const quil_iccrm_api* manager) { smartCards_ = manager; }
    const quil_iccrm_api* smartCardResourceManager() const { return smartCards_; }

    // Starts a blocking export: a cancel that came before it is forgotten. prepareRequest
    // does this itself; an export that begins with ensureHello or connect calls it first.
    void beginExport() { cancelRequested_.store(false); }

    ErrorCode connect(const broker_link::ClientCertificate& certificate);
    ErrorCode ensureHello();

    // The request pattern after the argument checks: hello, connect, `send` (which starts one
    // request whose callback stores its payload and reports through storeResult),
    // I/O loop, disconnect, and the error message of a failure.
    ErrorCode runRequest(const std::function<void()>& send);
    // Starts an export with its hello and connection; the caller sends and then calls
    // completeRequest.
    ErrorCode prepareRequest();
    // After a connection was made: a cancel that came meanwhile closes it and ends the export
    // before its request goes out; ERROR_CODE_NONE otherwise.
    ErrorCode endIfCancelled();
    ErrorCode completeRequest();
    // The handler every request's callback ends in.
    void storeResult(BrokerResult result);

    ErrorCode clearSession();
    // From any thread: ends the blocking export under way as cancelled, whichever of its
    // steps is running or about to start.
    void cancel();

    // Whether the Vorna client's supported list holds the version of `code`; false for a
    // View client.
    bool isVersionSupported(int32_t code) const;

private:
    std::string brokerUrl() const;
    ErrorCode connectOnce(const broker_link::ClientCertificate& certificate);
    ErrorCode helloOnce();
    bool onAutomaticFirstPort() const;
    // Runs the I/O loop for the operation just started.
    void runStep();
    // Ends the export as cancelled between two of its steps.
    ErrorCode cancelled();

    std::unique_ptr<iBrokerLink> client_;
    uint32_t protocolTag_ = 0;
    SessionSettings settings_;
    SessionResults results_;
    bool sessionEstablished_ = false;
    bool helloDone_ = false;
    bool versionFallbackTried_ = false;
    bool answered_ = false;
    // Set by cancel, cleared when an export starts. The transport drops a cancel that comes
    // while none of its operations is pending, so one export's steps look here too.
    std::atomic<bool> cancelRequested_{false};
    std::string automaticPort_ = kAutomaticPort;
    std::string fallbackPort_ = kFallbackPort;
    const quil_iccrm_api* smartCards_ = nullptr;
};

inline BrokerSession* session_of(vorna_broker_handle_t handle) {
    return reinterpret_cast<BrokerSession*>(handle);
}

}  // namespace vorna::broker
