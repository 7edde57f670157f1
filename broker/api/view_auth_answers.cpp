// The View answers that carry authentication screens: the answer to get-configuration, the
// answer to do-submit-authentication, and the screen itself turned into the method of the
// next step (cAUTH_RESULT).
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/api/view_broker_link.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/text_utils.h"

namespace vorna::broker::client {
namespace {

using Code = BrokerResult::eERROR_CODE;
using ParameterMap = std::map<std::string, std::vector<std::string>>;

constexpr const char* kReader = "ViewBrokerLink::handle_authentication_screen";
constexpr const char* kSubmitReader = "ViewBrokerLink::handle_submit_authentication";

void log_entry(const char* name) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0, "ENTRY: %s", name);
}

cAUTH_RESULT method(std::int32_t number) {
    cAUTH_RESULT auth;
    auth.method = number;
    return auth;
}

// The first value of a parameter; empty when the parameter is absent.
std::string first_value(const ParameterMap& parameters, const std::string& name) {
    auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second.front();
}

bool is_false_in_any_case(const std::string& text) {
    constexpr std::string_view kFalse = "false";
    if (text.size() != kFalse.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != kFalse[i]) {
            return false;
        }
    }
    return true;
}

bool has(const ParameterMap& parameters, const std::string& name) {
    return parameters.count(name) != 0;
}

// Reads the params element into `out`; the name of the first missing element otherwise.
const char* read_parameters(const XmlNode& params, ParameterMap& out) {
    for (const XmlNode* param : children_named(params, "param")) {
        const XmlNode* name = find_child(*param, "name");
        if (name == nullptr) {
            return "name";
        }
        const XmlNode* values = find_child(*param, "values");
        if (values == nullptr) {
            return "values";
        }
        std::vector<const XmlNode*> valueNodes = children_named(*values, "value");
        if (valueNodes.empty()) {
            return "value";
        }
        const std::string parameter = element_text(*name);
        std::vector<std::string> texts;
        for (const XmlNode* value : valueNodes) {
            texts.push_back(element_text(*value));
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0,
                              "%s: Found name: '%s' value: '%s'", kReader, parameter.c_str(),
                              texts.back().c_str());
        }
        out[parameter] = std::move(texts);  // a later param of the same name wins
    }
    return nullptr;
}

// Reads the screen's name and parameters; the name of the first missing element otherwise.
const char* read_screen(const XmlNode& element, std::string& name, ParameterMap& parameters) {
    const XmlNode* authentication = find_child(element, "authentication");
    if (authentication == nullptr) {
        return "authentication";
    }
    const XmlNode* screen = find_child(*authentication, "screen");
    if (screen == nullptr) {
        return "screen";
    }
    const XmlNode* nameNode = find_child(*screen, "name");
    if (nameNode == nullptr) {
        return "name";
    }
    name = element_text(*nameNode);
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "DEBUG: screen_name is: %s",
                      name.c_str());
    if (const XmlNode* params = next_named_sibling(*nameNode, "params")) {
        return read_parameters(*params, parameters);
    }
    return nullptr;
}

void fail(const AuthCallback& callback, Code code, std::string message) {
    callback(BrokerResult(code, std::move(message)), cAUTH_RESULT());
}

void answer_password_screen(const std::string& name, const ParameterMap& parameters,
                            const AuthCallback& callback) {
    if (has(parameters, "error")) {
        fail(callback, BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD,
             first_value(parameters, "error"));
        return;
    }
    cAUTH_RESULT auth = method(auth_method::kPassword);
    if (has(parameters, "domain")) {
        auth.domains = parameters.at("domain");
    }
    if (has(parameters, "username")) {
        auth.requiredUserName = first_value(parameters, "username");
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                          "handle_authenticate: screen: %s username must be: %s", name.c_str(),
                          auth.requiredUserName.c_str());
    }
    callback(BrokerResult(), std::move(auth));
}

// The screen turned into the method of the next step. An expired-password screen that
// answers the expired-password screen just submitted means the new password was refused.
void answer_screen(const std::string& name, const ParameterMap& parameters,
                   const std::string& lastSubmittedScreen, const AuthCallback& callback) {
    if (name == "windows-password") {
        answer_password_screen(name, parameters, callback);
    } else if (name == "windows-password-expired") {
        if (lastSubmittedScreen == "windows-password-expired") {
            fail(callback, BrokerResult::ERROR_CODE_AUTH_WEAK_PASSWORD,
                 first_value(parameters, "error"));
        } else {
            callback(BrokerResult(), method(auth_method::kPasswordExpired));
        }
    } else if (name == "disclaimer") {
        cAUTH_RESULT auth = method(auth_method::kDisclaimer);
        auth.disclaimerText = has(parameters, "text")
                                  ? expand_carriage_returns(first_value(parameters, "text"))
                                  : std::string("No disclaimer text available.");
        callback(BrokerResult(), std::move(auth));
    } else if (name == "cert-auth") {
        if (!has(parameters, "user")) {
            ViewBrokerLink::report_missing_authentication_tag("user", callback);
            return;
        }
        callback(BrokerResult(), method(auth_method::kCertificate));
    } else if (name == "securid-passcode") {
        if (has(parameters, "error")) {
            fail(callback, BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED,
                 first_value(parameters, "error"));
        } else {
            callback(BrokerResult(), method(auth_method::kSecurIdPasscode));
        }
    } else if (name == "securid-nexttokencode") {
        callback(BrokerResult(), method(auth_method::kSecurIdNextTokenCode));
    } else if (name == "securid-pinchange") {
        callback(BrokerResult(), method(auth_method::kSecurIdPinChange));
    } else if (name == "securid-wait") {
        callback(BrokerResult(), method(auth_method::kSecurIdWait));
    } else {
        // A screen this client cannot show: the step cannot go on.
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Authentication handler: unsupported screen %s", name.c_str());
        callback(BrokerResult(BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED), cAUTH_RESULT());
    }
}

// The submit's error answer: already authenticated, refused, or any other failure.
void answer_submit_error(const XmlNode& result, const AuthCallback& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                      "%s: This is a ERROR response...", kSubmitReader);
    const XmlNode* code = next_named_sibling(result, "error-code");
    if (code == nullptr) {
        ViewBrokerLink::report_missing_authentication_tag("error-code", callback);
        return;
    }
    std::string userMessage =
        ViewBrokerLink::get_user_message(result, "An error occurred while authenticating.");
    const std::string word = element_text(*code);
    if (word == "ALREADY_AUTHENTICATED") {
        callback(BrokerResult(), method(auth_method::kDone));
    } else if (word == "AUTHENTICATION_FAILED") {
        fail(callback, BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, std::move(userMessage));
    } else {
        fail(callback, BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, std::move(userMessage));
    }
}

// The flag is only logged: nothing in this client acts on it.
void log_cert_removal_flag(const XmlNode& message) {
    const XmlNode* flag = find_child(message, "logout-on-cert-removal-enabled");
    if (flag == nullptr) {
        return;
    }
    const std::string value = element_text(*flag);
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                      "%s: I saw the logout-on-cert-removal-enabled flag, and the value "
                      "is '%s'",
                      kSubmitReader, value.c_str());
    if (is_false_in_any_case(value)) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                          "%s: Disabling smartcard monitoring!", kSubmitReader);
    } else {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                          "%s: Retaining smartcard monitoring!", kSubmitReader);
    }
}

}  // namespace

void ViewBrokerLink::handle_get_configuration(const BrokerResponseDocument& document,
                                              AuthCallback callback) {
    log_entry("ViewBrokerLink::handle_get_configuration");
    if (!callback) {
        broker_assert_fail("ViewBrokerLink::handle_get_configuration", __LINE__);
    }
    const XmlNode* message = get_response_node(
        document, [callback](BrokerResult result) { callback(std::move(result), cAUTH_RESULT()); });
    if (message == nullptr) {
        return;
    }
    const XmlNode* result = find_child(*message, "result");
    if (result == nullptr) {
        report_missing_authentication_tag("result", callback);
        return;
    }
    if (element_text(*result) == "error") {
        const std::string userMessage = get_user_message(*result, get_error_text(*result));
        const XmlNode* code = next_named_sibling(*result, "error-code");
        if (code == nullptr) {
            report_missing_authentication_tag("error-code", callback);
            return;
        }
        const std::string word = element_text(*code);
        if (word == "ALREADY_AUTHENTICATED") {
            callback(BrokerResult(), method(auth_method::kDone));
            return;
        }
        if (word == "BROKER_DISABLED") {
            callback(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED, userMessage),
                     cAUTH_RESULT());
            return;
        }
        if (word == "UNSUPPORTED_VERSION") {
            callback(
                BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION, userMessage),
                cAUTH_RESULT());
            return;
        }
        if (word == "AUTHENTICATION_FAILED" && userMessage.rfind("Smart Card", 0) == 0) {
            callback(BrokerResult(), method(auth_method::kSmartCard));
            return;
        }
    }
    handle_authentication_screen(*message, std::move(callback));
}

void ViewBrokerLink::handle_submit_authentication(const BrokerResponseDocument& document,
                                                  AuthCallback callback) {
    log_entry(kSubmitReader);
    if (!callback) {
        broker_assert_fail(kSubmitReader, __LINE__);
    }
    const XmlNode* message = get_response_node(
        document, [callback](BrokerResult result) { callback(std::move(result), cAUTH_RESULT()); });
    if (message == nullptr) {
        return;
    }
    if (element_name(*message) != "submit-authentication") {
        report_missing_authentication_tag("submit-authentication", callback);
        return;
    }
    const XmlNode* result = find_child(*message, "result");
    if (result == nullptr) {
        report_missing_authentication_tag("result", callback);
        return;
    }
    const std::string outcome = element_text(*result);
    if (outcome == "error") {
        answer_submit_error(*result, callback);
        return;
    }
    if (outcome == "partial") {
        // The screen is judged against the screen just submitted, then that is forgotten.
        handle_authentication_screen(*message, std::move(callback));
        lastSubmittedScreen_.clear();
        return;
    }
    if (outcome == "ok") {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0, "%s",
                          "This is a COMPLETE and SUCCESSFUL response...");
        log_cert_removal_flag(*message);
        callback(BrokerResult(), method(auth_method::kDone));
        return;
    }
    // An outcome this client does not know: the answer cannot be acted on.
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Authentication handler: unexpected result %s", outcome.c_str());
    callback(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE), cAUTH_RESULT());
}

void ViewBrokerLink::handle_authentication_screen(const XmlNode& element, AuthCallback callback) {
    log_entry(kReader);
    if (!callback) {
        broker_assert_fail(kReader, __LINE__);
    }
    std::string name;
    ParameterMap parameters;
    if (const char* missing = read_screen(element, name, parameters)) {
        report_missing_authentication_tag(missing, callback);
        return;
    }
    answer_screen(name, parameters, lastSubmittedScreen_, callback);
}

}  // namespace vorna::broker::client
