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

// What both hello forms answer. The forms stay apart as their own final classes: a reader
// tells them apart by their type.
class VornaBrokerHelloResponse : public iVornaBrokerResponse {
public:
    client::HelloResult getHelloResult() const;
    const std::vector<BrokerInfo>& brokers() const noexcept { return parts_.brokers; }
    const std::optional<VariableMap>& brokerToClientVariables() const noexcept {
        return parts_.brokerToClientVariables;
    }
    const std::vector<std::string>& caps() const noexcept { return parts_.caps; }
    const AuthenticationOptions& nextAuthentication() const noexcept {
        return parts_.nextAuthentication;
    }

protected:
    VornaBrokerHelloResponse(const Version& version, HelloResponseParts parts)
        : iVornaBrokerResponse(version), parts_(std::move(parts)) {}

private:
    HelloResponseParts parts_;
};

class VornaBrokerHelloResponseV21 final : public VornaBrokerHelloResponse {
public:
    VornaBrokerHelloResponseV21(const Version& version, HelloResponseParts parts)
        : VornaBrokerHelloResponse(version, std::move(parts)) {}
};

class VornaBrokerHelloResponseV22 final : public VornaBrokerHelloResponse {
public:
    VornaBrokerHelloResponseV22(const Version& version, HelloResponseParts parts,
                                SessionCertificateList sessionCertificates)
        : VornaBrokerHelloResponse(version, std::move(parts)),
          sessionCertificates_(std::move(sessionCertificates)) {}

    const SessionCertificateList& sessionCertificates() const noexcept {
        return sessionCertificates_;
    }

private:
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
