#include "broker/protocol/vorna_log_lists.h"

namespace vorna::broker {

const std::vector<std::string>& vorna_clear_list() {
    static const std::vector<std::string> list = {
        "apdu-id",
        "vorna-client",
        "hello",
        "client-to-broker-variables",
        "broker-to-client-variables",
        "oauth-parameters",
        "variable",
        "fail-reason-str",
        "client-info",
        "product-name",
        "product-version",
        "platform",
        "locale",
        "hostname",
        "serial-number",
        "device-name",
        "vorna-unique-id",
        "caps",
        "cap",
        "server-address",
        "ip-address",
        "hello-resp",
        "brokers-info",
        "broker-info",
        "product-name",
        "product-version",
        "platform",
        "vcm-info",
        "next-authentication",
        "authentication-methods",
        "method",
        "domains",
        "domain",
        "get-authentication-method-resp",
        "authenticate",
        "authenticate-resp",
        "result",
        "result-id",
        "result-str",
        "get-resource-list",
        "protocols",
        "protocol",
        "resource-types",
        "resource-type",
        "get-resource-list-resp",
        "resource",
        "resource-name",
        "resource-id",
        "resource-type",
        "resource-state",
        "allocate-resource",
        "time-zone-windows",
        "mac-address",
        "authenticate-session",
        "allocate-resource-resp",
        "target",
        "sni",
        "port",
        "bye",
        "bye-resp",
        "perform-operation",
        "operation",
        "perform-operation-resp",
        "update-password",
        "update-password-resp",
        "error-resp",
        "detected-by",
    };
    return list;
}

const std::vector<std::string>& vorna_masked_list() {
    static const std::vector<std::string> list = {
        "username",
        "password",
        "new-password",
        "old-password",
        "session-id",
        "connect-tag",
        "name",
        "value",
        "oauth-url",
        "oauth-flow",
        "oauth-client-id",
        "certificate",
        "card-reader",
        "atr",
        "pin",
        "apdu",
        "apdu-resp",
        "nonce",
        "signed-nonce",
        "provision-info",
        "auth-token",
        "signature",
    };
    return list;
}

const std::vector<std::string>& vorna_clear_path_list() {
    static const std::vector<std::string> list;
    return list;
}

std::unique_ptr<XmlLogger> make_vorna_xml_logger() {
    return std::make_unique<XmlLogger>(vorna_clear_list(), vorna_masked_list(),
                                       vorna_clear_path_list());
}

}  // namespace vorna::broker
