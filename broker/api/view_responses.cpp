// The first steps of every View answer: parsing and logging, the message element under the
// root, top-level error answers and their texts, and the reporters of missing elements.
#include "broker/api/view_responses.h"

#include <utility>

#include "broker/api/view_broker_link.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker::view {

using client::BrokerResult;

BrokerResult::eERROR_CODE code_for_error_word(std::string_view word) {
    struct Row {
        std::string_view word;
        BrokerResult::eERROR_CODE code;
    };
    static constexpr Row kRows[] = {
        {"NOT_AUTHENTICATED", BrokerResult::ERROR_CODE_NOT_AUTHENTICATED},
        {"DESKTOPS_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"BROKER_DISABLED", BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED},
        {"INVALID_ROOT_ELEMENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"INVALID_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"INVALID_XML", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"MISSING_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"MISSING_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"READ_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"UNRECOGNIZED_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"UNSUPPORTED_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION},
        {"ALREADY_AUTHENTICATED", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"AUTHENTICATION_FAILED", BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED},
        {"DESKTOP_LAUNCH_ERROR", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
        {"DESKTOP_MAINTENANCE_ERROR", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
        {"NOT_ENTITLED", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER},
        {"PREFERENCES_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"KILL_SESSION_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"RESET_DESKTOP_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
    };
    for (const Row& row : kRows) {
        if (row.word == word) {
            return row.code;
        }
    }
    return BrokerResult::ERROR_CODE_PROTOCOL_GENERIC;
}

const std::vector<std::string>& view_clear_list() {
    static const std::vector<std::string> list = {
        "broker",
        "set-locale",
        "locale",
        "get-configuration",
        "configuration",
        "broker-guid",
        "supported-features",
        "feature",
        "do-submit-authentication",
        "submit-authentication",
        "do-logout",
        "screen",
        "desktop-connection",
        "result",
        "error-code",
        "error-message",
        "user-message",
        "enable-timing-profiler",
        "address",
        "port",
        "additional-listener",
        "framework-channel-certificate-thumbprint",
        "enable-usb",
        "logoff-after-disconnect-minutes",
        "enable-mmr",
    };
    return list;
}

const std::vector<std::string>& view_masked_list() {
    static const std::vector<std::string> list = {
        "action-id",       "token",        "framework-channel-ticket",
        "user-name",       "password",     "domain-name",
        "smartCardReader", "smartCardPIN", "usernameHint",
    };
    return list;
}

const std::vector<std::string>& view_clear_path_list() {
    static const std::vector<std::string> list = {
        "<broker><do-submit-authentication><screen><name>",
        "<broker><do-submit-authentication><screen></name>",
        "<broker><do-submit-authentication><screen><params>",
        "<broker><do-submit-authentication><screen></params>",
        "<broker><do-submit-authentication><screen><params><param>",
        "<broker><do-submit-authentication><screen><params></param>",
        "<broker><do-submit-authentication><screen><params><param><name>",
        "<broker><do-submit-authentication><screen><params><param></name>",
        "<broker><do-submit-authentication><screen><params><param><values>",
        "<broker><do-submit-authentication><screen><params><param></values>",
    };
    return list;
}

std::unique_ptr<BrokerResponseDocument> parse_view_document(std::string_view text) {
    constexpr size_t kLoggedCharacters = 20;
    auto document = BrokerResponseDocument::parse(text);
    // The parser takes a text of blanks as an empty document; it holds no XML at all. A text
    // with markup but no element is a document, and its missing root is reported by the reader.
    if (!document || text.find('<') == std::string_view::npos) {
        const std::string start(text.substr(0, kLoggedCharacters));
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Failed to parse XML message: %s", start.c_str());
        return nullptr;
    }
    return std::move(*document);
}

std::unique_ptr<XmlLogger> make_view_xml_logger() {
    return std::make_unique<XmlLogger>(view_clear_list(), view_masked_list(),
                                       view_clear_path_list());
}

}  // namespace vorna::broker::view

namespace vorna::broker::client {
namespace {

void log_entry(const char* name) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0, "ENTRY: %s", name);
}

BrokerResult mangled() {
    return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
}

// The first child that is an element.
const XmlNode* first_element(const XmlNode& parent) {
    const XmlNode* child = parent.first_node();
    while (child != nullptr && child->type() != rapidxml::node_element) {
        child = child->next_sibling();
    }
    return child;
}

// The first element named `name` among the siblings that follow `element`.
const XmlNode* following(const XmlNode& element, std::string_view name) {
    return next_named_sibling(element, name);
}

}  // namespace

void ViewBrokerLink::parse_response(std::string_view text, const ViewResponseHandler& onResponse,
                                    const ViewErrorHandler& onError) {
    const std::unique_ptr<BrokerResponseDocument> document = view::parse_view_document(text);
    if (!document) {
        onError(mangled());
        return;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s",
                      "Received XML: ------------------------");
    if (logger_) {
        logger_->log(static_cast<const rapidxml::xml_document<char>&>(document->root()));
    }
    onResponse(*document);
}

const XmlNode* ViewBrokerLink::get_response_node(const BrokerResponseDocument& document,
                                                 const ViewErrorHandler& onError) {
    if (!onError) {
        broker_assert_fail("ViewBrokerLink::get_response_node", __LINE__);
    }
    const XmlNode* root = first_element(document.root());
    if (root == nullptr) {
        report_missing_error_tag("root", onError);
        return nullptr;
    }
    const XmlNode* message = first_element(*root);
    if (message == nullptr) {
        report_missing_error_tag("message", onError);
        return nullptr;
    }
    if (check_for_error_result(*message, onError)) {
        return nullptr;
    }
    return message;
}

bool ViewBrokerLink::check_for_error_result(const XmlNode& element,
                                            const ViewErrorHandler& onError) {
    log_entry("ViewBrokerLink::check_for_error_result");
    if (!onError) {
        broker_assert_fail("ViewBrokerLink::check_for_error_result", __LINE__);
    }
    if (element_name(element) != "result") {
        return false;
    }
    if (element_text(element) != "error") {
        report_missing_error_tag("error", onError);
        return true;
    }
    const std::string errorText = get_error_text(element);
    const std::string word = get_error_code(element);
    std::string message = get_user_message(element, errorText);
    onError(BrokerResult(view::code_for_error_word(word), std::move(message)));
    return true;
}

std::string ViewBrokerLink::get_error_code(const XmlNode& result) {
    const XmlNode* code = following(result, "error-code");
    return code != nullptr ? element_text(*code) : std::string("Not Found");
}

std::string ViewBrokerLink::get_error_text(const XmlNode& result) {
    std::string text = "Error-Code: " + get_error_code(result) + ". ";
    if (const XmlNode* message = following(result, "error-message")) {
        text += "Message: " + element_text(*message) + ". ";
    }
    return text;
}

std::string ViewBrokerLink::get_user_message(const XmlNode& result,
                                             const std::string& defaultText) {
    const XmlNode* message = following(result, "user-message");
    return message != nullptr ? element_text(*message) : defaultText;
}

void ViewBrokerLink::report_missing_error_tag(const char* name, const ViewErrorHandler& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Error response handler: Could not find %s tag", name);
    callback(mangled());
}

void ViewBrokerLink::report_missing_hello_tag(const char* name, const HelloCallback& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Hello response handler: Could not find %s tag", name);
    callback(mangled(), HelloResult(), cAUTH_RESULT());
}

void ViewBrokerLink::report_missing_authentication_tag(const char* name,
                                                       const AuthCallback& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Authentication handler: Could not find %s tag", name);
    callback(mangled(), cAUTH_RESULT());
}

void ViewBrokerLink::report_missing_connect_tag(const char* name,
                                                const ConnectionCallback& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Desktop connect handler: Could not find %s tag", name);
    callback(mangled(), cDESKTOP_CONNECTION_RESULT());
}

void ViewBrokerLink::report_missing_desktop_list_tag(const char* name,
                                                     const DesktopListCallback& callback) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Desktop list handler: Could not find %s tag", name);
    callback(mangled(), cDESKTOP_LIST_RESULT());
}

}  // namespace vorna::broker::client
