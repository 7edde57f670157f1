// The View request documents, and the operations of ViewBrokerLink that send them.
#include "broker/api/view_requests.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "broker/api/view_broker_link.h"
#include "broker/protocol/xml_request_writer.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/host_identity.h"
#include "broker/runtime/text_utils.h"
#include "core/runtime/base64.h"

namespace vorna::broker::view {
namespace {

constexpr const char* kApi10 = "<broker version=\"1.0\">";
constexpr const char* kApi40 = "<broker version=\"4.0\">";
constexpr const char* kApi45 = "<broker version=\"4.5\">";

XmlRequestWriter begin(const char* root) {
    XmlRequestWriter writer;
    writer.line("<?xml version=\"1.0\"?>");
    writer.line(root);
    return writer;
}

SecureString finish(XmlRequestWriter& writer) {
    writer.line("</broker>");
    return writer.take();
}

void begin_screen(XmlRequestWriter& writer, std::string_view screen) {
    writer.line("<do-submit-authentication>");
    writer.line("<screen>");
    writer.element("name", screen);
}

SecureString finish_screen(XmlRequestWriter& writer) {
    writer.line("</screen>");
    writer.line("</do-submit-authentication>");
    return finish(writer);
}

void param(XmlRequestWriter& writer, std::string_view name, std::string_view value) {
    writer.line("<param>");
    writer.element("name", name);
    writer.line("<values>");
    writer.element("value", value);
    writer.line("</values>");
    writer.line("</param>");
}

// The one parameter whose "<values>" shares its line with the value.
void param_values_on_one_line(XmlRequestWriter& writer, std::string_view name,
                              std::string_view value) {
    writer.line("<param>");
    writer.element("name", name);
    SecureString line("<values><value>");
    std::string escaped = xml_escape(value);
    line.append(escaped);
    secure_string_clear(escaped);
    line.append("</value>");
    writer.line(line);
    writer.line("</values>");
    writer.line("</param>");
}

struct Param {
    std::string_view name;
    std::string_view value;
};

// A do-submit-authentication document: the screen and its parameters, in their order.
SecureString screen_request(const char* root, std::string_view screen,
                            const std::vector<Param>& params) {
    XmlRequestWriter writer = begin(root);
    begin_screen(writer, screen);
    writer.line("<params>");
    for (const Param& each : params) {
        param(writer, each.name, each.value);
    }
    writer.line("</params>");
    return finish_screen(writer);
}

}  // namespace

SecureString set_locale_request(std::string_view locale) {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<set-locale>");
    writer.element("locale", locale);
    writer.line("</set-locale>");
    return finish(writer);
}

SecureString get_configuration_request(bool offerIpv6) {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<get-configuration>");
    writer.line("    <supported-features>");
    writer.line("        <feature>nameResolution</feature>");
    if (offerIpv6) {
        writer.line("        <feature>ipv6</feature>");
    }
    writer.line("    </supported-features>");
    writer.line("</get-configuration>");
    return finish(writer);
}

SecureString windows_password_request(std::string_view userName, std::string_view domain,
                                      std::string_view password) {
    return screen_request(kApi45, "windows-password",
                          {{"username", userName}, {"domain", domain}, {"password", password}});
}

SecureString securid_passcode_request(std::string_view userName, std::string_view passcode) {
    return screen_request(kApi45, "securid-passcode",
                          {{"username", userName}, {"passcode", passcode}});
}

SecureString securid_nexttokencode_request(std::string_view tokenCode) {
    return screen_request(kApi40, "securid-nexttokencode", {{"tokencode", tokenCode}});
}

SecureString securid_pinchange_request(std::string_view pin, std::string_view pinAgain) {
    XmlRequestWriter writer = begin(kApi10);
    begin_screen(writer, "securid-pinchange");
    writer.line("<params>");
    param_values_on_one_line(writer, "pin1", pin);
    param(writer, "pin2", pinAgain);
    writer.line("</params>");
    return finish_screen(writer);
}

SecureString securid_wait_request() {
    XmlRequestWriter writer = begin(kApi40);
    begin_screen(writer, "securid-wait");
    // Brokers of API 2.0 and earlier fail on a screen without a params element.
    writer.line("<!-- empty params avoid a NullPointerException - API 2.0 and earlier -->");
    writer.line("<params></params>");
    return finish_screen(writer);
}

SecureString disclaimer_request(bool accepted) {
    return screen_request(kApi40, "disclaimer", {{"accept", accepted ? "true" : "false"}});
}

SecureString windows_password_expired_request(std::string_view oldPassword,
                                              std::string_view newPassword,
                                              std::string_view newPasswordAgain) {
    return screen_request(kApi40, "windows-password-expired",
                          {{"oldPassword", oldPassword},
                           {"newPassword1", newPassword},
                           {"newPassword2", newPasswordAgain}});
}

SecureString cert_auth_request(std::string_view pin, std::string_view reader,
                               const std::optional<std::string_view>& userNameHint) {
    std::vector<Param> params = {
        {"accept", "true"}, {"smartCardPIN", pin}, {"smartCardReader", reader}};
    if (userNameHint) {
        params.push_back({"usernameHint", *userNameHint});
    }
    return screen_request(kApi45, "cert-auth", params);
}

SecureString get_tunnel_connection_request() {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<get-tunnel-connection>");
    writer.line("<bypass-tunnel>true</bypass-tunnel>");
    writer.line("</get-tunnel-connection>");
    return finish(writer);
}

SecureString get_desktops_request() {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<get-desktops>");
    writer.line("<supported-protocols>");
    writer.line("<protocol>");
    writer.line("<name>VORNA</name>");
    writer.line("</protocol>");
    writer.line("</supported-protocols>");
    writer.line("</get-desktops>");
    return finish(writer);
}

SecureString get_desktop_connection_request(std::string_view desktopId,
                                            const EnvironmentInformation& environment) {
    const std::pair<const char*, const std::string*> items[] = {
        {"name=\"IP_Address\"", &environment.ipAddress},
        {"name=\"MAC_Address\"", &environment.macAddress},
        {"name=\"Machine_Name\"", &environment.machineName},
        {"name=\"LoggedOn_Username\"", &environment.loggedOnUserName},
        {"name=\"Client_ID\"", &environment.clientId},
        {"name=\"Type\"", &environment.type},
        {"name=\"Windows_Timezone\"", &environment.timeZone},
    };
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<get-desktop-connection>");
    writer.element("desktop-id", desktopId);
    writer.line("<protocol><name>VORNA</name></protocol>");
    writer.line("<environment-information>");
    for (const auto& [attributes, value] : items) {
        writer.elementWithAttributes("info", attributes, *value);
    }
    writer.line("</environment-information>");
    writer.line("</get-desktop-connection>");
    return finish(writer);
}

SecureString reset_desktop_request(std::string_view desktopId) {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<reset-desktop>");
    writer.element("desktop-id", desktopId);
    writer.line("</reset-desktop>");
    return finish(writer);
}

SecureString do_logout_request() {
    XmlRequestWriter writer = begin(kApi40);
    writer.line("<do-logout/>");
    return finish(writer);
}

std::array<std::uint8_t, 16> mac_address_uuid(std::string_view macAddress) {
    boost::uuids::name_generator_sha1 generate(boost::uuids::ns::dns());
    const boost::uuids::uuid uuid = generate(macAddress.data(), macAddress.size());
    std::array<std::uint8_t, 16> bytes{};
    std::copy(uuid.begin(), uuid.end(), bytes.begin());
    return bytes;
}

std::string client_id(std::string_view macAddress) {
    std::array<std::uint8_t, 20> bytes{0x07, 0x00, 0x00, 0x00};
    const std::array<std::uint8_t, 16> uuid = mac_address_uuid(macAddress);
    std::copy(uuid.begin(), uuid.end(), bytes.begin() + 4);
    return quil_base64_encode(bytes);
}

}  // namespace vorna::broker::view

// ---- the sending operations of ViewBrokerLink ----------------------------------------------

namespace vorna::broker::client {
namespace {

void log_entry(const char* name) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0, "ENTRY: %s", name);
}

std::string_view text_of(const SecureString& value) {
    return {value.data(), value.size()};
}

}  // namespace

void ViewBrokerLink::submit_screen(SecureString request, const char* screen,
                                   AuthCallback callback) {
    set_last_submitted_screen(screen);
    send_request(
        std::move(request),
        [this, callback](const BrokerResponseDocument& document) {
            handle_submit_authentication(document, callback);
        },
        [callback](BrokerResult result) { callback(std::move(result), cAUTH_RESULT()); },
        kRequestTimeoutMs);
}

void ViewBrokerLink::send_hello(const VariableMap& /*variables*/, HelloCallback callback) {
    const std::string locale = locale_;
    send_request(
        view::set_locale_request(locale_),
        [this, callback, locale](const BrokerResponseDocument& document) {
            handle_send_hello(document, callback, locale);
        },
        [callback, locale](BrokerResult result) {
            callback(std::move(result), HelloResult(locale), cAUTH_RESULT());
        },
        kRequestTimeoutMs);
}

void ViewBrokerLink::get_authentication_configuration(AuthCallback callback) {
    log_entry("ViewBrokerLink::get_authentication_configuration");
    const bool offerIpv6 = ipv6Enabled_ && transport_->is_remote_ipv6();
    send_request(
        view::get_configuration_request(offerIpv6),
        [this, callback](const BrokerResponseDocument& document) {
            handle_get_configuration(document, callback);
        },
        [callback](BrokerResult result) { callback(std::move(result), cAUTH_RESULT()); },
        kRequestTimeoutMs);
}

void ViewBrokerLink::send_password_authentication(const SecureString& userName,
                                                  const SecureString& password,
                                                  const SecureString& domain,
                                                  AuthCallback callback) {
    log_entry("ViewBrokerLink::send_password_authentication");
    loggedOnUserName_ = userName.toString();
    loggedOnDomain_ = domain.toString();
    submit_screen(
        view::windows_password_request(text_of(userName), text_of(domain), text_of(password)),
        "windows-password", std::move(callback));
}

void ViewBrokerLink::send_securid_authentication(const SecureString& userName,
                                                 const SecureString& passcode,
                                                 AuthCallback callback) {
    log_entry("ViewBrokerLink::send_securid_authentication");
    submit_screen(view::securid_passcode_request(text_of(userName), text_of(passcode)),
                  "securid-passcode", std::move(callback));
}

void ViewBrokerLink::send_securid_token_code(const SecureString& tokenCode, AuthCallback callback) {
    log_entry("ViewBrokerLink::send_securid_token_code");
    submit_screen(view::securid_nexttokencode_request(text_of(tokenCode)), "securid-nexttokencode",
                  std::move(callback));
}

void ViewBrokerLink::send_securid_pinchange(const SecureString& newPin,
                                            const SecureString& newPinAgain,
                                            AuthCallback callback) {
    log_entry("ViewBrokerLink::send_securid_pinchange");
    submit_screen(view::securid_pinchange_request(text_of(newPin), text_of(newPinAgain)),
                  "securid-pinchange", std::move(callback));
}

void ViewBrokerLink::send_securid_wait(AuthCallback callback) {
    log_entry("ViewBrokerLink::send_securid_wait");
    submit_screen(view::securid_wait_request(), "securid-wait", std::move(callback));
}

void ViewBrokerLink::send_accept_disclaimer(bool accepted, AuthCallback callback) {
    log_entry("ViewBrokerLink::send_accept_disclaimer");
    submit_screen(view::disclaimer_request(accepted), "disclaimer", std::move(callback));
}

void ViewBrokerLink::send_new_password(const SecureString& /*domain*/,
                                       const SecureString& /*userName*/,
                                       const SecureString& oldPassword,
                                       const SecureString& newPassword,
                                       const SecureString& newPasswordAgain,
                                       AuthCallback callback) {
    log_entry("ViewBrokerLink::send_new_password");
    submit_screen(view::windows_password_expired_request(text_of(oldPassword), text_of(newPassword),
                                                         text_of(newPasswordAgain)),
                  "windows-password-expired", std::move(callback));
}

BrokerResult::eERROR_CODE ViewBrokerLink::send_smart_card_authentication(
    const std::string& cardReader, std::int32_t /*certificateIndex*/, const SecureString& pin,
    std::int32_t /*option*/, const std::string& /*nonce*/, AuthCallback callback,
    std::int32_t* /*remainingPinAttempts*/, std::int32_t /*shareMode*/) {
    return send_cert_authentication(cardReader, pin, std::nullopt, std::move(callback));
}

BrokerResult::eERROR_CODE ViewBrokerLink::send_cert_authentication(
    const std::string& cardReader, const SecureString& pin,
    const std::optional<SecureString>& userNameHint, AuthCallback callback) {
    log_entry("ViewBrokerLink::send_smart_card_authentication");
    std::optional<std::string_view> hint;
    if (userNameHint) {
        hint = text_of(*userNameHint);
    }
    submit_screen(view::cert_auth_request(text_of(pin), cardReader, hint), "cert-auth",
                  std::move(callback));
    return BrokerResult::ERROR_CODE_NONE;
}

void ViewBrokerLink::send_get_desktop_list_request(DesktopListCallback callback) {
    desktops_.clear();
    send_get_tunnel_connection_request(std::move(callback));
}

void ViewBrokerLink::send_get_tunnel_connection_request(DesktopListCallback callback) {
    log_entry("ViewBrokerLink::send_get_tunnel_connection_request");
    send_request(
        view::get_tunnel_connection_request(),
        [this, callback](const BrokerResponseDocument& document) {
            handle_tunnel_connection(document, callback);
        },
        [callback](BrokerResult result) { callback(std::move(result), cDESKTOP_LIST_RESULT()); },
        kRequestTimeoutMs);
}

void ViewBrokerLink::send_get_desktop_list_request_internal(DesktopListCallback callback) {
    log_entry("ViewBrokerLink::send_get_desktop_list_request_internal");
    send_request(
        view::get_desktops_request(),
        [this, callback](const BrokerResponseDocument& document) {
            handle_get_desktop_list(document, callback);
        },
        [callback](BrokerResult result) { callback(std::move(result), cDESKTOP_LIST_RESULT()); },
        kRequestTimeoutMs);
}

void ViewBrokerLink::send_connect_to_desktop(const std::string& desktopId,
                                             const VariableMap& /*clientToAgentVariables*/,
                                             ConnectionCallback callback, std::int64_t timeoutMs) {
    log_entry("ViewBrokerLink::send_connect_to_desktop");
    view::EnvironmentInformation environment;
    environment.ipAddress = localIpAddress_;
    environment.macAddress = macAddress_;
    environment.machineName = localHostName_;
    environment.loggedOnUserName = loggedOnUserName_;
    environment.clientId = view::client_id(macAddress_);
    environment.type = productName_;
    environment.timeZone = timeZone_;
    send_request(
        view::get_desktop_connection_request(desktopId, environment),
        [this, callback](const BrokerResponseDocument& document) {
            handle_connect_to_desktop(document, callback);
        },
        [callback](BrokerResult result) {
            callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
        },
        timeoutMs);
}

void ViewBrokerLink::send_perform_desktop_operation(const std::string& desktopId,
                                                    eVORNA_BROKER_DESKTOP_CMD operation,
                                                    DesktopOperationCallback callback) {
    log_entry("ViewBrokerLink::send_perform_desktop_operation");
    if (operation != DESKTOP_CMD_OS_RESTART) {
        callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS), operation);
        return;
    }
    send_request(
        view::reset_desktop_request(desktopId),
        [this, callback, operation](const BrokerResponseDocument& document) {
            handle_perform_desktop_operation(document, callback, operation);
        },
        [callback, operation](BrokerResult result) { callback(std::move(result), operation); },
        kRequestTimeoutMs);
}

void ViewBrokerLink::send_do_logout(ResultCallback callback) {
    log_entry("ViewBrokerLink::send_do_logout");
    send_request(
        view::do_logout_request(),
        [this, callback](const BrokerResponseDocument& document) {
            handle_do_logout(document, callback);
        },
        callback, kRequestTimeoutMs);
}

}  // namespace vorna::broker::client
