#include "broker/protocol/hello_response.h"

#include "broker/protocol/response_result.h"

namespace vorna::broker {

namespace {

BrokerInfo readBrokerInfo(const XmlNode& element) {
    BrokerInfo info;
    info.productName = required_child_text(element, "product-name");
    info.productVersion = required_child_text(element, "product-version");
    info.platform = required_child_text(element, "platform");
    info.locale = required_child_text(element, "locale");
    info.ipAddress = required_child_text(element, "ip-address");
    info.hostname = required_child_text(element, "hostname");
    return info;
}

ParseResult<HelloResponseParts> readParts(const XmlNode& response, const Version& version) {
    HelloResponseParts parts;
    auto brokers = parse_brokers_info(response);
    if (!brokers) return makeParsingFailure(std::move(brokers.error()));
    parts.brokers = std::move(*brokers);
    auto variables = parse_variables("broker-to-client-variables", response);
    if (!variables) return makeParsingFailure(std::move(variables.error()));
    parts.brokerToClientVariables = std::move(*variables);
    parts.caps = parse_caps(response);
    auto next = parse_next_authentication(response, version);
    if (!next) return makeParsingFailure(std::move(next.error()));
    parts.nextAuthentication = std::move(*next);
    return parts;
}

}  // namespace

ParseResult<std::vector<BrokerInfo>> parse_brokers_info(const XmlNode& helloResponse) {
    if (element_name(helloResponse) != "hello-resp")
        return makeParsingFailure(ParsingError::missingElement("hello-resp"));
    const XmlNode* brokersInfo = find_child(helloResponse, "brokers-info");
    if (brokersInfo == nullptr)
        return makeParsingFailure(ParsingError::missingElement("brokers-info"));
    const auto entries = children_named(*brokersInfo, "broker-info");
    if (entries.empty()) return makeParsingFailure(ParsingError::missingElement("broker-info"));
    std::vector<BrokerInfo> brokers;
    try {
        for (const XmlNode* entry : entries) brokers.push_back(readBrokerInfo(*entry));
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
    return brokers;
}

std::vector<std::string> parse_caps(const XmlNode& helloResponse) {
    std::vector<std::string> caps;
    if (const XmlNode* capsElement = find_child(helloResponse, "caps")) {
        for (const XmlNode* cap : children_named(*capsElement, "cap"))
            caps.push_back(element_text(*cap));
    }
    return caps;
}

BrokerResponseResult parse_hello_resp_v21(const XmlNode& helloResponse, const Version& version) {
    auto parts = readParts(helloResponse, version);
    if (!parts) return makeParsingFailure(std::move(parts.error()));
    return std::make_unique<VornaBrokerHelloResponseV21>(version, std::move(*parts));
}

BrokerResponseResult parse_hello_resp_v22(const XmlNode& helloResponse, const Version& version) {
    auto parts = readParts(helloResponse, version);
    if (!parts) return makeParsingFailure(std::move(parts.error()));
    auto certificates = parse_session_certificates(helloResponse);
    if (!certificates) return makeParsingFailure(std::move(certificates.error()));
    return std::make_unique<VornaBrokerHelloResponseV22>(version, std::move(*parts),
                                                         std::move(*certificates));
}

client::HelloResult hello_result_from(const std::vector<BrokerInfo>& brokers,
                                      const std::optional<VariableMap>& brokerToClientVariables) {
    client::HelloResult result;
    if (!brokers.empty()) {
        const BrokerInfo& first = brokers.front();
        result.productName = first.productName;
        result.productVersion = first.productVersion;
        result.platform = first.platform;
        result.locale = first.locale;
    }
    if (brokerToClientVariables) result.brokerToClientVariables = *brokerToClientVariables;
    return result;
}

client::HelloResult VornaBrokerHelloResponse::getHelloResult() const {
    return hello_result_from(parts_.brokers, parts_.brokerToClientVariables);
}

}  // namespace vorna::broker
