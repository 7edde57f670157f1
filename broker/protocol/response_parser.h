// The frame around the response readers: finds the vorna-client root and its version, and
// picks the reader by the response element's name and the version.
#pragma once

#include <string_view>

#include "broker/protocol/response_reading.h"

namespace vorna::broker {

struct ResponseHeader {
    Version version;
    const XmlNode* response = nullptr;  // the root's first child node, whatever it is
};

ParseResult<ResponseHeader> parse_response_header(const XmlNode& document);
BrokerResponseResult dispatch_response(const XmlNode& response, const Version& version);

// Every answer other than those to hello and authentication requests.
BrokerResponseResult parse_broker_response(const XmlNode& document);
BrokerResponseResult parse_hello_response(const XmlNode& document);
// `expectedMethod`: the method attribute of the authentication request that was sent.
BrokerResponseResult parse_authenticate_response(const XmlNode& document,
                                                 std::string_view expectedMethod);

}  // namespace vorna::broker
