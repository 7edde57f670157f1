// The View answers that are not about authentication screens: the connection to the broker,
// set-locale (the hello), get-tunnel-connection and get-desktops (the desktop list),
// get-desktop-connection, reset-desktop and do-logout.
#include <functional>
#include <string>
#include <utility>

#include "broker/api/view_broker_link.h"
#include "broker/api/view_responses.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/host_identity.h"

namespace vorna::broker::client {
namespace {

using broker_link::cert_validation::ConnectResult;
using Code = BrokerResult::eERROR_CODE;

constexpr std::int64_t kConnectTimeoutMs = 30000;
constexpr const char* kDesktopListReader = "ViewBrokerLink::handle_get_desktop_list";
constexpr const char* kConnectReader = "ViewBrokerLink::handle_connect_to_desktop";

void log_entry(const char* name) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0, "ENTRY: %s", name);
}

Code hello_error_code(const std::string& word) {
    if (word == "BROKER_DISABLED") {
        return BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED;
    }
    if (word == "MISSING_CONTENT") {
        return BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST;
    }
    return BrokerResult::ERROR_CODE_PROTOCOL_GENERIC;
}

Code desktop_list_error_code(const std::string& word) {
    if (word == "NOT_AUTHENTICATED") {
        return BrokerResult::ERROR_CODE_NOT_AUTHENTICATED;
    }
    if (word == "DESKTOPS_ERROR") {
        return BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED;
    }
    return BrokerResult::ERROR_CODE_PROTOCOL_GENERIC;
}

Code connect_error_code(const std::string& word) {
    if (word == "DESKTOP_LAUNCH_ERROR" || word == "DESKTOP_MAINTENANCE_ERROR") {
        return BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED;
    }
    if (word == "NOT_AUTHENTICATED") {
        return BrokerResult::ERROR_CODE_NOT_AUTHENTICATED;
    }
    if (word == "NOT_ENTITLED") {
        return BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER;
    }
    return BrokerResult::ERROR_CODE_PROTOCOL_GENERIC;
}

// How a desktop reader answers its callback: a failure goes with the empty value the callback
// takes, and a missing element is told by the reader's own reporter, whose log line names the
// reader. Each step returns null once it has told the callback why.
template <typename Value>
struct DesktopReply {
    using Callback = std::function<void(BrokerResult, Value)>;

    const Callback& callback;
    void (*reportMissingTag)(const char*, const Callback&);

    void fail(BrokerResult result) const { callback(std::move(result), Value()); }

    const XmlNode* find_message(ViewBrokerLink& link,
                                const BrokerResponseDocument& document) const {
        return link.get_response_node(document,
                                      [this](BrokerResult result) { fail(std::move(result)); });
    }

    const XmlNode* find_result(const XmlNode& message) const {
        return found_or_told(find_child(message, "result"), "result");
    }

    // The "error-code" element after an error answer's result.
    const XmlNode* find_error_code(const XmlNode& result) const {
        return found_or_told(next_named_sibling(result, "error-code"), "error-code");
    }

    // An error answer: the word of its error code picks the code, and its user message (or
    // `defaultText` without one) is the text.
    void fail_with_error_answer(const XmlNode& result, Code (*codeForWord)(const std::string&),
                                const char* defaultText) const {
        if (const XmlNode* code = find_error_code(result)) {
            fail(BrokerResult(codeForWord(element_text(*code)),
                              ViewBrokerLink::get_user_message(result, defaultText)));
        }
    }

private:
    const XmlNode* found_or_told(const XmlNode* element, const char* tag) const {
        if (element == nullptr) {
            reportMissingTag(tag, callback);
        }
        return element;
    }
};

// USB remoting stays on unless the answer's <enable-usb> says otherwise.
bool usb_remoting_enabled(const XmlNode& message) {
    bool usbEnabled = true;
    if (const XmlNode* usb = find_child(message, "enable-usb")) {
        const std::string value = element_text(*usb);
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                          "<enable-usb> tag found. Value: %s", value.c_str());
        usbEnabled = value == "true";
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "USB remoting is %s.",
                      usbEnabled ? "enabled" : "disabled");
    return usbEnabled;
}

// The session tag is a credential: its line never holds it.
void log_connection_target(const cDESKTOP_CONNECTION_RESULT& connection) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s: IP address is: %s",
                      kConnectReader, connection.target.ipAddress.c_str());
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s: IP port is: %s",
                      kConnectReader, connection.target.port.c_str());
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s: session tag is: %s",
                      kConnectReader, "<censored>");
}

}  // namespace

// ---- connection --------------------------------------------------------------------------

bool ViewBrokerLink::connect_to_broker(const std::string& address, const std::string& productName,
                                       const std::string& productVersion,
                                       const std::string& platform, const std::string& locale,
                                       const std::string& timeZone, bool connectSecurely,
                                       bool /*reservedFlag*/,
                                       const broker_link::ClientCertificate& clientCertificate,
                                       ConnectCallback callback, bool addressIsRegistrationCode) {
    if (addressIsRegistrationCode) {
        return false;  // a View broker is never reached through a registration code
    }
    productName_ = productName;
    productVersion_ = productVersion;
    platform_ = platform;
    locale_ = locale;
    timeZone_ = timeZone.empty() ? get_timezone_windows() : timeZone;
    lastSubmittedScreen_.clear();
    cancelRequested_.store(false);  // a cancel ends the exchange it came in, not a later one
    Security::cX509_CERT_CHAIN caList =
        importer_ ? importer_->import_ca_certificates() : Security::cX509_CERT_CHAIN();
    transport_->connect(
        address, connectSecurely, caList,
        [this, callback = std::move(callback)](ConnectResult result) {
            handle_connect_to_broker(std::move(result), callback);
        },
        validator_->handler(), clientCertificate, kConnectTimeoutMs, "443");
    return true;
}

void ViewBrokerLink::handle_connect_to_broker(ConnectResult result,
                                              const ConnectCallback& callback) {
    log_entry("ViewBrokerLink::handle_connect_to_broker");
    if (!callback) {
        broker_assert_fail("ViewBrokerLink::handle_connect_to_broker", __LINE__);
    }
    localHostName_ = transport_->get_local_host_name();
    localIpAddress_ = transport_->get_local_address();
    macAddress_ = get_local_mac_address(localIpAddress_);
    if (macAddress_.empty()) {
        macAddress_ = kFallbackMacAddress;
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, kBrokerLogFailureCode,
                          "broker protocol: mac address is empty, reset to %s",
                          macAddress_.c_str());
    }
    const Code code = connect_outcome_code(result.code, "ViewBrokerLink::handle_connect_to_broker");
    CertResult certificates;
    if (code == BrokerResult::ERROR_CODE_NONE) {
        certificates.certificateChain = std::move(result.server_chain);
    } else if (code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED ||
               code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE) {
        certificates.certificateErrors = std::move(result.cert_errors);
        certificates.certificateChain = std::move(result.server_chain);
        certificates.host = std::move(result.host);
    }
    certificates.connectSecurely = result.connect_securely;
    callback(BrokerResult(code), std::move(certificates));
}

// ---- hello -------------------------------------------------------------------------------

void ViewBrokerLink::handle_send_hello(const BrokerResponseDocument& document,
                                       HelloCallback callback, const std::string& locale) {
    log_entry("ViewBrokerLink::handle_send_hello");
    if (!callback) {
        return;
    }
    const XmlNode* message = get_response_node(document, [callback, locale](BrokerResult result) {
        callback(std::move(result), HelloResult(locale), cAUTH_RESULT());
    });
    if (message == nullptr) {
        return;
    }
    const XmlNode* result = find_child(*message, "result");
    if (result == nullptr) {
        report_missing_hello_tag("result", callback);
        return;
    }
    if (element_text(*result) == "error") {
        const std::string word = get_error_code(*result);
        std::string userMessage = get_user_message(*result, get_error_text(*result));
        callback(BrokerResult(hello_error_code(word), std::move(userMessage)), HelloResult(),
                 cAUTH_RESULT());
        return;
    }
    if (cancel_requested()) {
        callback(BrokerResult(BrokerResult::ERROR_CODE_CANCELLED), HelloResult(locale),
                 cAUTH_RESULT());
        return;
    }
    get_authentication_configuration(
        [callback = std::move(callback), locale](BrokerResult outcome, cAUTH_RESULT auth) {
            callback(std::move(outcome), HelloResult(locale), std::move(auth));
        });
    hand_on_cancel();
}

// ---- desktop list ------------------------------------------------------------------------

void ViewBrokerLink::handle_tunnel_connection(const BrokerResponseDocument& document,
                                              DesktopListCallback callback) {
    log_entry("ViewBrokerLink::handle_tunnel_connection");
    if (!callback) {
        broker_assert_fail("ViewBrokerLink::handle_tunnel_connection", __LINE__);
    }
    const DesktopReply<cDESKTOP_LIST_RESULT> reply{callback, &report_missing_desktop_list_tag};
    const XmlNode* message = reply.find_message(*this, document);
    const XmlNode* result = message != nullptr ? reply.find_result(*message) : nullptr;
    if (result == nullptr) {
        return;
    }
    if (element_text(*result) != "error") {
        if (cancel_requested()) {
            reply.fail(BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
            return;
        }
        send_get_desktop_list_request_internal(std::move(callback));
        hand_on_cancel();
        return;
    }
    const XmlNode* code = reply.find_error_code(*result);
    if (code == nullptr) {
        return;
    }
    const std::string errorText = get_error_text(*result);
    if (element_text(*code) == "NOT_AUTHENTICATED") {
        reply.fail(BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED,
                                get_user_message(*result, errorText)));
    } else {
        reply.fail(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, errorText));
    }
}

void ViewBrokerLink::handle_get_desktop_list(const BrokerResponseDocument& document,
                                             DesktopListCallback callback) {
    log_entry(kDesktopListReader);
    if (!callback) {
        broker_assert_fail(kDesktopListReader, __LINE__);
    }
    const DesktopReply<cDESKTOP_LIST_RESULT> reply{callback, &report_missing_desktop_list_tag};
    const XmlNode* message = reply.find_message(*this, document);
    const XmlNode* result = message != nullptr ? reply.find_result(*message) : nullptr;
    if (result == nullptr) {
        return;
    }
    if (element_text(*result) == "error") {
        reply.fail_with_error_answer(*result, desktop_list_error_code,
                                     "Unable to retrieve available desktops.");
        return;
    }
    for (const XmlNode* desktop : children_named(*message, "desktop")) {
        const XmlNode* id = find_child(*desktop, "id");
        if (id == nullptr) {
            report_missing_desktop_list_tag("id", callback);
            return;
        }
        const XmlNode* name = next_named_sibling(*id, "name");
        if (name == nullptr) {
            report_missing_desktop_list_tag("name", callback);
            return;
        }
        cDESKTOP_ENTRY entry;
        entry.id = element_text(*id);
        entry.name = element_text(*name);
        const XmlNode* resetAllowed = next_named_sibling(*name, "reset-allowed");
        entry.operationAllowed[DESKTOP_CMD_OS_RESTART] =
            resetAllowed != nullptr && element_text(*resetAllowed) == "true";
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s:id: %s name: %s",
                          kDesktopListReader, entry.id.c_str(), entry.name.c_str());
        const std::string key = entry.id;
        desktops_[key] = std::move(entry);  // a later desktop of the same id wins
    }
    cDESKTOP_LIST_RESULT list;
    for (const auto& [id, entry] : desktops_) {  // ascending by id, byte-wise
        list.push_back(entry);
    }
    callback(BrokerResult(), std::move(list));
}

// ---- desktop connection ------------------------------------------------------------------

void ViewBrokerLink::handle_connect_to_desktop(const BrokerResponseDocument& document,
                                               ConnectionCallback callback) {
    log_entry(kConnectReader);
    if (!callback) {
        broker_assert_fail(kConnectReader, __LINE__);
    }
    const DesktopReply<cDESKTOP_CONNECTION_RESULT> reply{callback, &report_missing_connect_tag};
    const XmlNode* message = reply.find_message(*this, document);
    const XmlNode* result = message != nullptr ? reply.find_result(*message) : nullptr;
    if (result == nullptr) {
        return;
    }
    if (element_text(*result) == "error") {
        reply.fail_with_error_answer(*result, connect_error_code, "Unable to connect to desktop.");
        return;
    }
    const bool usbEnabled = usb_remoting_enabled(*message);
    const XmlNode* address = find_child(*message, "address");
    if (address == nullptr) {
        report_missing_connect_tag("address", callback);
        return;
    }
    const XmlNode* port = next_named_sibling(*address, "port");
    if (port == nullptr) {
        report_missing_connect_tag("port", callback);
        return;
    }
    const XmlNode* settings = next_named_sibling(*port, "protocol-settings");
    if (settings == nullptr) {
        report_missing_connect_tag("protocol-settings", callback);
        return;
    }
    const XmlNode* token = find_child(*settings, "token");
    if (token == nullptr) {
        report_missing_connect_tag("token", callback);
        return;
    }
    cDESKTOP_CONNECTION_RESULT connection;
    connection.target.ipAddress = element_text(*address);
    connection.target.port = element_text(*port);
    connection.target.connectTag = element_text(*token);
    connection.usbEnabled = usbEnabled;
    log_connection_target(connection);
    callback(BrokerResult(), std::move(connection));
}

// ---- reset and log-out -------------------------------------------------------------------

void ViewBrokerLink::handle_perform_desktop_operation(const BrokerResponseDocument& document,
                                                      DesktopOperationCallback callback,
                                                      eVORNA_BROKER_DESKTOP_CMD operation) {
    log_entry("ViewBrokerLink::handle_perform_desktop_operation");
    if (!callback) {
        broker_assert_fail("ViewBrokerLink::handle_perform_desktop_operation", __LINE__);
    }
    const XmlNode* message = get_response_node(
        document,
        [callback, operation](BrokerResult result) { callback(std::move(result), operation); });
    if (message == nullptr) {
        return;
    }
    // A reset the broker refused is a failure, however the refusal is wrapped.
    const XmlNode* result = find_child(*message, "result");
    if (result != nullptr && element_text(*result) == "error") {
        const std::string word = get_error_code(*result);
        callback(BrokerResult(view::code_for_error_word(word),
                              get_user_message(*result, get_error_text(*result))),
                 operation);
        return;
    }
    callback(BrokerResult(), operation);
}

void ViewBrokerLink::handle_do_logout(const BrokerResponseDocument& document,
                                      ResultCallback callback) {
    log_entry("ViewBrokerLink::handle_do_logout");
    if (!callback) {
        broker_assert_fail("ViewBrokerLink::handle_do_logout", __LINE__);
    }
    if (get_response_node(document, callback) != nullptr) {
        callback(BrokerResult());
    }
}

}  // namespace vorna::broker::client
