// The hello-resp answer: the brokers that answered, their variables for the client, their
// capabilities, the first authentication step and (2.2) the session certificates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/authentication_options.h"
#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_reading.h"

namespace vorna::broker {

struct BrokerInfo {
    std::string productName;
    std::string productVersion;
    std::string platform;
    std::string locale;
    std::string ipAddress;
    std::string hostname;
};

// The parts both hello forms share.
struct HelloResponseParts {
    std::vector<BrokerInfo> brokers;
    std::optional<VariableMap> brokerToClientVariables;
    std::vector<std::string> caps;
    AuthenticationOptions nextAuthentication;
};

class VornaBrokerHelloResponseV21 final : public iVornaBrokerResponse {
public:
    VornaBrokerHelloResponseV21(const Version& version, HelloResponseParts parts)
        : iVornaBrokerResponse(version), parts_(std::move(parts)) {}

    client::HelloResult getHelloResult() const;
    const std::vector<BrokerInfo>& brokers() const noexcept { return parts_.brokers; }
    const std::optional<VariableMap>& brokerToClientVariables() const noexcept {
        return parts_.brokerToClientVariables;
    }
    const std::vector<std::string>& caps() const noexcept { return parts_.caps; }
    const AuthenticationOptions& nextAuthentication() const noexcept {
        return parts_.nextAuthentication;
    }

private:
    HelloResponseParts parts_;
};

class VornaBrokerHelloResponseV22 final : public iVornaBrokerResponse {
public:
    VornaBrokerHelloResponseV22(const Version& version, HelloResponseParts parts,
                                SessionCertificateList sessionCertificates)
        : iVornaBrokerResponse(version),
          parts_(std::move(parts)),
          sessionCertificates_(std::move(sessionCertificates)) {}

    client::HelloResult getHelloResult() const;
    const std::vector<BrokerInfo>& brokers() const noexcept { return parts_.brokers; }
    const std::optional<VariableMap>& brokerToClientVariables() const noexcept {
        return parts_.brokerToClientVariables;
    }
    const std::vector<std::string>& caps() const noexcept { return parts_.caps; }
    const AuthenticationOptions& nextAuthentication() const noexcept {
        return parts_.nextAuthentication;
    }
    const SessionCertificateList& sessionCertificates() const noexcept {
        return sessionCertificates_;
    }

private:
    HelloResponseParts parts_;
    SessionCertificateList sessionCertificates_;
};

ParseResult<std::vector<BrokerInfo>> parse_brokers_info(const XmlNode& helloResponse);
std::vector<std::string> parse_caps(const XmlNode& helloResponse);
BrokerResponseResult parse_hello_resp_v21(const XmlNode& helloResponse, const Version& version);
BrokerResponseResult parse_hello_resp_v22(const XmlNode& helloResponse, const Version& version);

// The HelloResult of a read answer: product, version, platform and locale of the first broker.
client::HelloResult hello_result_from(const std::vector<BrokerInfo>& brokers,
                                      const std::optional<VariableMap>& brokerToClientVariables);

}  // namespace vorna::broker
