#include "broker/protocol/authentication_options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/runtime/broker_log.h"

namespace vorna::broker {

namespace {

using client::BrokerResult;
using client::cAUTH_RESULT;
namespace auth_method = client::auth_method;
using Outcome = std::pair<BrokerResult, cAUTH_RESULT>;

constexpr std::array<std::pair<std::string_view, std::int32_t>, 5> kTextTypes{
    {{"text", 0}, {"number", 1}, {"email", 2}, {"url", 3}, {"tel", 4}}};

// "true" or "false" exactly; anything else is an invalid value of that attribute.
bool strictBoolAttribute(const XmlNode& element, std::string_view attribute, bool defaultValue) {
    const auto value = attribute_value(element, attribute);
    if (!value) return defaultValue;
    if (*value == "true") return true;
    if (*value == "false") return false;
    throw ParsingException(ParsingError::invalidAttributeValue(std::string(element_name(element)),
                                                               std::string(attribute), *value));
}

DialogField readField(const XmlNode& element) {
    DialogField field;
    const std::string type = required_attribute(element, "type");
    if (type == "read-only-text") {
        field.readOnly = true;
    } else if (type != "text") {
        throw ParsingException(ParsingError::invalidAttributeValue("field", "type", type));
    }
    field.id = required_child_text(element, "id");
    field.label = required_child_text(element, "label");
    if (const XmlNode* text = find_child(element, "text")) {
        DialogFieldText fieldText;
        fieldText.value = element_secure_text(*text);
        fieldText.hidden = strictBoolAttribute(*text, "hidden", false);
        fieldText.doNotLog = strictBoolAttribute(*text, "do-not-log", false);
        fieldText.textType = attribute_value(*text, "text-type").value_or("text");
        field.text = std::move(fieldText);
    }
    return field;
}

DialogButton readButton(const XmlNode& element) {
    DialogButton button;
    button.isDefault = strictBoolAttribute(element, "is-default", false);
    button.label = required_child_text(element, "label");
    button.id = required_child_text(element, "id");
    return button;
}

DialogParameters readDialog(const XmlNode& element) {
    DialogParameters dialog;
    dialog.prompt = required_child_text(element, "prompt");
    dialog.errorText = optional_child_text(element, "error-text");
    if (const XmlNode* fields = find_child(element, "fields")) {
        for (const XmlNode* field : children_named(*fields, "field"))
            dialog.fields.push_back(readField(*field));
    }
    if (const XmlNode* buttons = find_child(element, "buttons")) {
        for (const XmlNode* button : children_named(*buttons, "button"))
            dialog.buttons.push_back(readButton(*button));
    }
    return dialog;
}

AuthenticationOptions readNextAuthentication(const XmlNode& response, const Version& version) {
    const XmlNode* next = find_child(response, "next-authentication");
    if (next == nullptr)
        throw ParsingException(ParsingError::missingElement("next-authentication"));
    const XmlNode* methods = find_child(*next, "authentication-methods");
    if (methods == nullptr)
        throw ParsingException(ParsingError::missingElement("authentication-methods"));
    if (find_child(*methods, "method") == nullptr)
        throw ParsingException(ParsingError::missingElement("method"));

    AuthenticationOptions options;
    for (const XmlNode* method : children_named(*methods, "method"))
        options.methods.push_back(element_text(*method));
    options.version = version;
    if (const XmlNode* smartCard = find_child(*next, "smart-card-parameters")) {
        options.nonce = optional_child_text(*smartCard, "nonce");
    }
    if (const XmlNode* domains = find_child(*next, "domains")) {
        options.domains.emplace();
        for (const XmlNode* domain : children_named(*domains, "domain"))
            options.domains->push_back(element_text(*domain));
    }
    if (auto oauth = parse_oauth_parameters(*next, version)) options.oauth = std::move(*oauth);
    options.disclaimer = optional_child_text(*next, "disclaimer");
    if (const XmlNode* dialog = find_child(*next, "dialog-parameters"))
        options.dialog = readDialog(*dialog);
    return options;
}

void logConversionFailure(const char* reason) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Failed to convert AuthenticationOptions to auth result: %s", reason);
}

// Failure (a): the answer lacks what its own method needs.
Outcome mangled(const char* reason) {
    logConversionFailure(reason);
    return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE), cAUTH_RESULT{}};
}

// Failure (b): the working result goes back with the code.
Outcome failedWith(const char* reason, BrokerResult::eERROR_CODE code, cAUTH_RESULT working) {
    logConversionFailure(reason);
    return {BrokerResult(code), std::move(working)};
}

// The field as the client shows it; none when its text type is unknown.
std::optional<client::cAUTH_DIALOG_FIELD> convertField(const DialogField& field) {
    client::cAUTH_DIALOG_FIELD out;
    out.id = field.id;
    out.label = field.label;
    out.readOnly = field.readOnly ? 1 : 0;
    if (!field.text) return out;
    out.value = field.text->value;
    out.hidden = field.text->hidden;
    out.loggable = !field.text->doNotLog;
    const auto type = std::find_if(kTextTypes.begin(), kTextTypes.end(), [&](const auto& entry) {
        return entry.first == field.text->textType;
    });
    if (type == kTextTypes.end()) return std::nullopt;
    out.textType = type->second;
    return out;
}

Outcome convertDialog(const std::optional<DialogParameters>& dialog, cAUTH_RESULT working) {
    if (!dialog) return mangled("Missing dialog parameters for dialog authentication");
    working.method = auth_method::kDialog;
    working.dialogPrompt = dialog->prompt;
    working.dialogErrorText = dialog->errorText.value_or("");
    for (const DialogField& field : dialog->fields) {
        std::optional<client::cAUTH_DIALOG_FIELD> out = convertField(field);
        if (!out) {
            broker_log_printf(
                BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                "Authentication handler: Unknown field text type for dialog authentication");
            return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE),
                    cAUTH_RESULT{}};
        }
        working.dialogFields.push_back(std::move(*out));
    }
    for (const DialogButton& button : dialog->buttons) {
        working.dialogButtons.push_back({button.id, button.label, button.isDefault});
    }
    return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
}

Outcome convertOAuth(const std::optional<OAuthParameters>& oauth, cAUTH_RESULT working) {
    if (!oauth) return mangled("No oAuth parameters provided for oAuth authentication");
    working.oauthUrl = oauth->url;
    working.oauthClientId = oauth->clientId;
    if (oauth->flow != "OAUTH_FLOW_CODE_WITH_PKCE") {
        return failedWith("The requested OAuth flow from the broker is not supported",
                          BrokerResult::ERROR_CODE_NOT_IMPLEMENTED, std::move(working));
    }
    if (oauth->url.empty() || oauth->clientId.empty()) {
        return failedWith("Missing oAuth parameters for oAuth authentication",
                          BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, std::move(working));
    }
    working.method = auth_method::kOAuth;
    return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
}

}  // namespace

const char* oauth_method_name(const Version& version) {
    return version.usesV22Forms() ? "AUTHENTICATE_VIA_OIDC_ID" : "AUTHENTICATE_VIA_TOKEN";
}

const char* oauth_parameters_element(const Version& version) {
    return version.usesV22Forms() ? "oidc-parameters" : "oauth-parameters";
}

ParseResult<std::optional<OAuthParameters>> parse_oauth_parameters(
    const XmlNode& nextAuthentication, const Version& version) {
    const XmlNode* element = find_child(nextAuthentication, oauth_parameters_element(version));
    if (element == nullptr) return std::optional<OAuthParameters>();
    try {
        OAuthParameters oauth;
        oauth.url = required_child_text(*element, "oauth-url");
        oauth.clientId = required_child_text(*element, "oauth-client-id");
        oauth.flow = required_child_text(*element, "oauth-flow");
        return std::optional<OAuthParameters>(std::move(oauth));
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
}

ParseResult<AuthenticationOptions> parse_next_authentication(const XmlNode& response,
                                                             const Version& version) {
    try {
        return readNextAuthentication(response, version);
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
}

std::pair<BrokerResult, cAUTH_RESULT> AuthenticationOptions::to_auth_result(
    bool oauthEnabled, const VariableMap& toClientVariables) const {
    cAUTH_RESULT working;
    working.toClientVariables = toClientVariables;
    const std::string_view oauthName = oauth_method_name(version);

    for (const std::string& method : methods) {
        if (method == "AUTHENTICATE_VIA_SMART_CARD") {
            working.method = auth_method::kSmartCard;
            if (nonce) {
                working.smartCardNonce = *nonce;
            } else {
                broker_log_printf(
                    BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                    "Convert AuthenticationOptions to auth result: Missing nonce for smart card "
                    "authentication");
            }
            return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
        }
        if (method == "AUTHENTICATE_VIA_PASSWORD") {
            if (!domains || domains->empty())
                return mangled("No domains provided for password authentication");
            working.method = auth_method::kPassword;
            working.domains = *domains;
            return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
        }
        if (oauthEnabled && method == oauthName) return convertOAuth(oauth, std::move(working));
        if (method == "AUTHENTICATE_VIA_DISCLAIMER") {
            if (!disclaimer) return mangled("Missing disclaimer for disclaimer authentication");
            working.method = auth_method::kDisclaimer;
            working.disclaimerText = *disclaimer;
            return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
        }
        if (method == "AUTHENTICATE_VIA_DIALOG") return convertDialog(dialog, std::move(working));
        if (method == "AUTHENTICATION_NOT_REQUIRED" || method == "AUTHENTICATION_ALREADY_DONE") {
            working.method = auth_method::kDone;
            return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
        }
        if (method == "AUTHENTICATION_BLOCKED") {
            return {BrokerResult(BrokerResult::ERROR_CODE_AUTH_BLOCKED), std::move(working)};
        }
        if (method == "AUTHENTICATION_PASSWORD_EXPIRED") {
            working.method = auth_method::kPasswordExpired;
            return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
        }
    }
    return {BrokerResult(BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED), std::move(working)};
}

}  // namespace vorna::broker
