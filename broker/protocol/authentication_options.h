// What a next-authentication element offers, and its conversion into the pair the protocol
// client reports: the first method the client understands decides.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/variable_map.h"

namespace vorna::broker {

struct OAuthParameters {
    std::string url;
    std::string clientId;
    std::string flow;
};

struct DialogFieldText {
    SecureString value;
    bool hidden = false;
    bool doNotLog = false;
    std::string textType = "text";
};

struct DialogField {
    std::string id;
    std::string label;
    std::optional<DialogFieldText> text;
    bool readOnly = false;
};

struct DialogButton {
    bool isDefault = false;
    std::string label;
    std::string id;
};

struct DialogParameters {
    std::string prompt;
    std::optional<std::string> errorText;
    std::vector<DialogField> fields;
    std::vector<DialogButton> buttons;
};

struct AuthenticationOptions {
    Version version;
    std::vector<std::string> methods;
    std::optional<std::vector<std::string>> domains;
    std::optional<std::string> nonce;
    std::optional<OAuthParameters> oauth;
    std::optional<std::string> disclaimer;
    std::optional<DialogParameters> dialog;

    std::pair<client::BrokerResult, client::cAUTH_RESULT> to_auth_result(
        bool oauthEnabled, const VariableMap& toClientVariables) const;
};

// The OAuth method name and parameter element of a protocol version.
const char* oauth_method_name(const Version& version);
const char* oauth_parameters_element(const Version& version);

// Reads the next-authentication child of the response element.
ParseResult<AuthenticationOptions> parse_next_authentication(const XmlNode& response,
                                                             const Version& version);
ParseResult<std::optional<OAuthParameters>> parse_oauth_parameters(
    const XmlNode& nextAuthentication, const Version& version);

}  // namespace vorna::broker
