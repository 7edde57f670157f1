#include "broker/protocol/response_parser.h"

#include <array>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/authenticate_response.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/resource_list_response.h"
#include "broker/protocol/response_result.h"
#include "broker/protocol/session_provision_response.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker {

namespace {

using Reader = BrokerResponseResult (*)(const XmlNode&, const Version&);

BrokerResponseResult readAllocation(const XmlNode& response, const Version& version) {
    return version.usesV22Forms() ? parse_allocate_resource_resp_v22(response, version)
                                  : parse_allocate_resource_resp_v21(response, version);
}

constexpr std::array<std::pair<std::string_view, Reader>, 6> kReaders{{
    {"error-resp", &parse_error_resp},
    {"allocate-resource-resp", &readAllocation},
    {"update-password-resp", &parse_update_password_resp},
    {"perform-operation-resp", &parse_perform_operation_resp},
    {"get-resource-list-resp", &parse_get_resource_list_resp},
    {"session-provision-resp", &parse_session_provision_resp},
}};

const XmlNode* findRoot(const XmlNode& document) {
    for (const XmlNode* node = document.first_node(); node != nullptr;
         node = node->next_sibling()) {
        if (element_name(*node) == "vorna-client") return node;
    }
    return nullptr;
}

// The header, with the version-parse failure logged when `logVersionFailure` is set.
ParseResult<ResponseHeader> readHeader(const XmlNode& document, bool logVersionFailure) {
    const XmlNode* root = findRoot(document);
    if (root == nullptr) return makeParsingFailure(ParsingError::missingElement("vorna-client"));
    const auto versionText = attribute_value(*root, "version");
    if (!versionText)
        return makeParsingFailure(ParsingError::missingAttribute("vorna-client", "version"));
    const auto version = Version::parse(*versionText);
    if (!version) {
        if (logVersionFailure) {
            const std::string reason = version.error().message();
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                              "Failed to parse version %s in broker response due to: %s",
                              versionText->c_str(), reason.c_str());
        }
        return makeParsingFailure(
            ParsingError::invalidAttributeValue("vorna-client", "version", *versionText));
    }
    const XmlNode* response = root->first_node();
    if (response == nullptr) return makeParsingFailure(ParsingError::missingElement("*-resp"));
    return ResponseHeader{*version, response};
}

}  // namespace

ParseResult<ResponseHeader> parse_response_header(const XmlNode& document) {
    return readHeader(document, false);
}

BrokerResponseResult dispatch_response(const XmlNode& response, const Version& version) {
    const std::string_view name = element_name(response);
    for (const auto& [readerName, reader] : kReaders) {
        if (name == readerName) return reader(response, version);
    }
    return makeParsingFailure(ParsingError::unknownResponseType(std::string(name)));
}

BrokerResponseResult parse_broker_response(const XmlNode& document) {
    auto header = readHeader(document, true);
    if (!header) return makeParsingFailure(std::move(header.error()));
    return dispatch_response(*header->response, header->version);
}

BrokerResponseResult parse_hello_response(const XmlNode& document) {
    auto header = readHeader(document, false);
    if (!header) return makeParsingFailure(std::move(header.error()));
    const XmlNode& response = *header->response;
    if (element_name(response) == "error-resp") return parse_error_resp(response, header->version);
    if (element_name(response) != "hello-resp")
        return makeParsingFailure(ParsingError::missingElement("hello-resp"));
    return header->version.usesV22Forms() ? parse_hello_resp_v22(response, header->version)
                                          : parse_hello_resp_v21(response, header->version);
}

BrokerResponseResult parse_authenticate_response(const XmlNode& document,
                                                 std::string_view expectedMethod) {
    auto header = readHeader(document, false);
    if (!header) return makeParsingFailure(std::move(header.error()));
    const XmlNode& response = *header->response;
    if (element_name(response) == "error-resp") return parse_error_resp(response, header->version);
    if (element_name(response) != "authenticate-resp") {
        return makeParsingFailure(ParsingError::missingElement("authenticate-resp"));
    }
    return parse_authenticate_resp(response, expectedMethod, header->version);
}

}  // namespace vorna::broker
