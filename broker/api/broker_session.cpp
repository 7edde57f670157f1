#include "broker/api/broker_session.h"

#include <utility>

#include "broker/api/version_codes.h"
#include "broker/runtime/broker_address.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker {

BrokerSession::BrokerSession(uint32_t typeTag) : BrokerSession(create_protocol_client(typeTag)) {}

BrokerSession::BrokerSession(std::unique_ptr<iBrokerLink> client) : client_(std::move(client)) {
    if (client_ != nullptr) {
        protocolTag_ = client_->get_protocol_tag();
    }
}

BrokerSession::~BrokerSession() = default;

void BrokerSession::setAddress(std::string address, const char* port) {
    settings_.address = std::move(address);
    if (port != nullptr && *port != '\0') {
        settings_.port = port;
        settings_.automaticPort = false;
    } else {
        settings_.port = automaticPort_;
        settings_.automaticPort = true;
    }
}

void BrokerSession::setAutomaticPortsForTests(std::string first, std::string fallback) {
    automaticPort_ = std::move(first);
    fallbackPort_ = std::move(fallback);
}

bool BrokerSession::onAutomaticFirstPort() const {
    return settings_.automaticPort && settings_.port == automaticPort_;
}

std::string BrokerSession::brokerUrl() const {
    if (settings_.variant == 1) {
        return settings_.address;  // a registration code: the protocol client converts it
    }
    // "[v6]:port" names its port, which wins over the one given as a host name's does; another
    // port after it would leave an address that parses as neither form.
    std::string host;
    std::string writtenPort;
    if (split_bracketed_host_port(settings_.address, host, writtenPort) &&
        is_valid_port(writtenPort)) {
        return "https://" + settings_.address;
    }
    const bool bracketed = is_ipv6_address(settings_.address);
    return "https://" + std::string(bracketed ? "[" : "") + settings_.address +
           (bracketed ? "]" : "") + ":" + settings_.port;
}

void BrokerSession::runStep() {
    // The transport cancels only the operation pending when the cancel reaches it: one that
    // came after this step's check but before its operation began is handed on here.
    if (cancelRequested_.load()) {
        client_->cancel();
    }
    client_->run_until_done(true);
}

ErrorCode BrokerSession::cancelled() {
    results_.last = BrokerResult(BrokerResult::ERROR_CODE_CANCELLED);
    results_.lastErrorMessage.clear();
    return BrokerResult::ERROR_CODE_CANCELLED;
}

void BrokerSession::storeResult(BrokerResult result) {
    results_.last = std::move(result);
    answered_ = true;
}

ErrorCode BrokerSession::connectOnce(const broker_link::ClientCertificate& certificate) {
    if (settings_.address.empty() || settings_.port.empty() || client_ == nullptr) {
        return BrokerResult::ERROR_CODE_INVALID_STATE;
    }
    if (cancelRequested_.load()) {
        return cancelled();
    }
    results_.lastErrorMessage.clear();
    answered_ = false;
    results_.last = BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE);
    const bool started = client_->connect_to_broker(
        brokerUrl(), settings_.productName, settings_.productVersion, settings_.platform,
        settings_.locale, settings_.timeZone, settings_.failIfUnverified, false, certificate,
        [this](BrokerResult result, client::CertResult certificateResult) {
            results_.certificate = std::move(certificateResult);
            storeResult(std::move(result));
        },
        settings_.variant == 1);
    if (started) {
        runStep();
    }
    if (!answered_) {
        // Nothing was started (a missing client text, an unknown registration code): the
        // client said why in its log.
        results_.last = BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE);
    }
    return results_.last.code;
}

ErrorCode BrokerSession::connect(const broker_link::ClientCertificate& certificate) {
    const ErrorCode code = connectOnce(certificate);
    if (code == BrokerResult::ERROR_CODE_CONNECT_REFUSED && onAutomaticFirstPort()) {
        settings_.port = fallbackPort_;
        return connectOnce(certificate);
    }
    return code;
}

ErrorCode BrokerSession::helloOnce() {
    if (cancelRequested_.load()) {
        client_->disconnect_from_broker();
        return cancelled();
    }
    results_.helloReceived = false;
    answered_ = false;
    results_.last = BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE);
    client_->send_hello(
        settings_.helloVariables,
        [this](BrokerResult result, client::HelloResult hello, client::cAUTH_RESULT auth) {
            results_.hello = std::move(hello);
            results_.auth = std::move(auth);
            results_.helloReceived = true;
            storeResult(std::move(result));
        });
    runStep();
    client_->disconnect_from_broker();
    return results_.last.code;
}

ErrorCode BrokerSession::ensureHello() {
    while (!helloDone_) {
        const ErrorCode connected = connect({});
        if (connected != BrokerResult::ERROR_CODE_NONE) {
            return connected;
        }
        const ErrorCode code = helloOnce();
        if (code == BrokerResult::ERROR_CODE_NONE) {
            sessionEstablished_ = true;
            helloDone_ = true;
            break;
        }
        // A cancelled hello says nothing of the broker's port: no fall-back, it ends the export.
        if (code == BrokerResult::ERROR_CODE_CANCELLED || cancelRequested_.load()) {
            return cancelled();
        }
        if (onAutomaticFirstPort()) {
            settings_.port = fallbackPort_;
            continue;
        }
        if (code == BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION &&
            !versionFallbackTried_ && isVersionSupported(kVersionCode21) &&
            isVersionSupported(kVersionCode22)) {
            // The client has meanwhile settled on the version the broker accepts.
            versionFallbackTried_ = true;
            continue;
        }
        results_.lastErrorMessage = results_.last.message;
        return code;
    }
    return BrokerResult::ERROR_CODE_NONE;
}

ErrorCode BrokerSession::prepareRequest() {
    beginExport();
    const ErrorCode greeted = ensureHello();
    if (greeted != BrokerResult::ERROR_CODE_NONE) {
        return greeted;
    }
    const ErrorCode connected = connect({});
    if (connected == BrokerResult::ERROR_CODE_NONE) {
        const ErrorCode ended = endIfCancelled();
        if (ended != BrokerResult::ERROR_CODE_NONE) return ended;
    }
    answered_ = false;
    results_.last = BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE);
    return connected;
}

ErrorCode BrokerSession::endIfCancelled() {
    if (!cancelRequested_.load()) {
        return BrokerResult::ERROR_CODE_NONE;
    }
    client_->disconnect_from_broker();
    return cancelled();
}

ErrorCode BrokerSession::completeRequest() {
    runStep();
    client_->disconnect_from_broker();
    if (!answered_) {
        results_.last = BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE);
    }
    if (results_.last.code != BrokerResult::ERROR_CODE_NONE) {
        results_.lastErrorMessage = results_.last.message;
    }
    return results_.last.code;
}

ErrorCode BrokerSession::runRequest(const std::function<void()>& send) {
    const ErrorCode prepared = prepareRequest();
    if (prepared != BrokerResult::ERROR_CODE_NONE) {
        return prepared;
    }
    send();
    return completeRequest();
}

ErrorCode BrokerSession::clearSession() {
    ErrorCode code = BrokerResult::ERROR_CODE_NONE;
    if (sessionEstablished_ && client_ != nullptr) {
        code = prepareRequest();
        if (code == BrokerResult::ERROR_CODE_NONE) {
            client_->send_do_logout(
                [this](BrokerResult result) { storeResult(std::move(result)); });
            code = completeRequest();
            if (code == BrokerResult::ERROR_CODE_NONE) {
                sessionEstablished_ = false;
            }
        }
    }
    helloDone_ = false;
    return code;
}

void BrokerSession::cancel() {
    // The flag first: a step that starts after the transport dropped this cancel sees it.
    cancelRequested_.store(true);
    if (client_ != nullptr) {
        client_->cancel();
    }
}

bool BrokerSession::isVersionSupported(int32_t code) const {
    for (const Version& version : supported_versions_of(client_.get())) {
        if (version_code_of(version) == code) {
            return true;
        }
    }
    return false;
}

}  // namespace vorna::broker
