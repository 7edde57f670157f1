// The client for connection brokers that speak the ZAzezu View XML API. It is driven like
// every broker client (iBrokerLink): one operation per step, each posting one XML document to
// "/broker/xml" on a fresh connection and completing its callback once, inside
// run_until_done, on the caller's thread. Some steps chain two requests on one connection
// (set-locale then get-configuration; get-tunnel-connection then get-desktops).
//
// Files: view_client_frame.cpp (the class, the request frame, the small operations),
// view_requests.cpp (the documents), view_responses.cpp (reading, top-level errors, log
// lists), view_auth_answers.cpp (authentication screens), view_answers.cpp (connection,
// hello, desktops, reset, log-out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_link_interface.h"
#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_document.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/https_xml_transport.h"
#include "broker/transport/xml_logger.h"

namespace vorna::broker::client {

class ViewBrokerLink final : public iBrokerLink {
public:
    using ViewResponseHandler = std::function<void(const BrokerResponseDocument&)>;
    using ViewErrorHandler = std::function<void(BrokerResult)>;

    static constexpr std::uint32_t kProtocolTag = 0x56494557;  // "VIEW"
    static constexpr const char* kPath = "/broker/xml";
    static constexpr std::int64_t kRequestTimeoutMs = 30000;

    ViewBrokerLink(std::unique_ptr<XmlLogger> logger,
                   std::shared_ptr<broker_link::iHttpsXmlClient> transport,
                   std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
                   std::unique_ptr<broker_link::CertificateImporter> importer =
                       broker_link::make_certificate_importer());
    ~ViewBrokerLink() override;

    // ---- iBrokerLink, in its order ----
    std::uint32_t get_protocol_tag() const override { return kProtocolTag; }
    bool connect_to_broker(const std::string& address, const std::string& productName,
                           const std::string& productVersion, const std::string& platform,
                           const std::string& locale, const std::string& timeZone,
                           bool connectSecurely, bool reservedFlag,
                           const broker_link::ClientCertificate& clientCertificate,
                           ConnectCallback callback, bool addressIsRegistrationCode) override;
    void disconnect_from_broker() override;
    void send_hello(const VariableMap& variables, HelloCallback callback) override;
    void get_authentication_configuration(AuthCallback callback) override;
    void send_password_authentication(const SecureString& userName, const SecureString& password,
                                      const SecureString& domain, AuthCallback callback) override;
    void send_alloc_pending_password(const SecureString& userName, const SecureString& password,
                                     const SecureString& domain,
                                     ConnectionCallback callback) override;
    void send_dialog_authentication(const std::string& buttonId,
                                    const std::vector<cAUTH_DIALOG_FIELD>& fields,
                                    AuthCallback callback) override;
    void send_oauth_authentication(const SecureString& token, AuthCallback callback) override;
    BrokerResult::eERROR_CODE send_smart_card_authentication(
        const std::string& cardReader, std::int32_t certificateIndex, const SecureString& pin,
        std::int32_t option, const std::string& nonce, AuthCallback callback,
        std::int32_t* remainingPinAttempts, std::int32_t shareMode) override;
    void send_securid_authentication(const SecureString& userName, const SecureString& passcode,
                                     AuthCallback callback) override;
    void send_securid_token_code(const SecureString& tokenCode, AuthCallback callback) override;
    void send_securid_pinchange(const SecureString& newPin, const SecureString& newPinAgain,
                                AuthCallback callback) override;
    void send_securid_wait(AuthCallback callback) override;
    void send_accept_disclaimer(bool accepted, AuthCallback callback) override;
    void send_new_password(const SecureString& domain, const SecureString& userName,
                           const SecureString& oldPassword, const SecureString& newPassword,
                           const SecureString& newPasswordAgain, AuthCallback callback) override;
    void send_get_desktop_list_request(DesktopListCallback callback) override;
    void send_connect_to_desktop(const std::string& desktopId,
                                 const VariableMap& clientToAgentVariables,
                                 ConnectionCallback callback, std::int64_t timeoutMs) override;
    void send_perform_desktop_operation(const std::string& desktopId,
                                        eVORNA_BROKER_DESKTOP_CMD operation,
                                        DesktopOperationCallback callback) override;
    void send_do_logout(ResultCallback callback) override;
    std::string get_protocol_name() const override { return "View"; }
    void enable_ipv6(bool enabled) override { ipv6Enabled_ = enabled; }
    void enable_protocol(std::string_view) override {}
    void run_until_done(bool blocking) override;
    void cancel() override;
    // The View API carries no client log id: requests never get the header.
    void set_client_log_id(const std::string&) override {}
    std::string get_client_log_id() const override { return {}; }
    void set_oauth_enabled(bool) override {}
    void set_smart_card_enabled(bool) override {}
    bool is_oauth_enabled() const override { return false; }
    bool is_smart_card_enabled() const override { return false; }

    // The cert-auth screen with a user-name hint, which the interface's smart-card operation
    // has no place for (it sends none).
    BrokerResult::eERROR_CODE send_cert_authentication(
        const std::string& cardReader, const SecureString& pin,
        const std::optional<SecureString>& userNameHint, AuthCallback callback);

    // ---- request frame ----
    // Posts the document; exactly one of the two handlers runs later, inside run_until_done.
    void send_request(SecureString request, ViewResponseHandler onResponse,
                      ViewErrorHandler onError, std::int64_t timeoutMs);
    broker_link::PostHandler buildPostResultHandler(ViewResponseHandler onResponse,
                                                    ViewErrorHandler onError);
    void set_last_submitted_screen(std::string screen) { lastSubmittedScreen_ = std::move(screen); }
    const std::string& last_submitted_screen() const { return lastSubmittedScreen_; }
    void send_get_tunnel_connection_request(DesktopListCallback callback);
    void send_get_desktop_list_request_internal(DesktopListCallback callback);

    // ---- answer reading: first steps and top-level errors ----
    void parse_response(std::string_view text, const ViewResponseHandler& onResponse,
                        const ViewErrorHandler& onError);
    const XmlNode* get_response_node(const BrokerResponseDocument& document,
                                     const ViewErrorHandler& onError);
    bool check_for_error_result(const XmlNode& element, const ViewErrorHandler& onError);
    static std::string get_error_code(const XmlNode& result);
    static std::string get_error_text(const XmlNode& result);
    static std::string get_user_message(const XmlNode& result, const std::string& defaultText);
    static void report_missing_error_tag(const char* name, const ViewErrorHandler& callback);
    static void report_missing_hello_tag(const char* name, const HelloCallback& callback);
    static void report_missing_authentication_tag(const char* name, const AuthCallback& callback);
    static void report_missing_connect_tag(const char* name, const ConnectionCallback& callback);
    static void report_missing_desktop_list_tag(const char* name,
                                                const DesktopListCallback& callback);

    // ---- readers of the answers ----
    void handle_connect_to_broker(broker_link::cert_validation::ConnectResult result,
                                  const ConnectCallback& callback);
    void handle_send_hello(const BrokerResponseDocument& document, HelloCallback callback,
                           const std::string& locale);
    void handle_get_configuration(const BrokerResponseDocument& document, AuthCallback callback);
    void handle_submit_authentication(const BrokerResponseDocument& document,
                                      AuthCallback callback);
    void handle_authentication_screen(const XmlNode& element, AuthCallback callback);
    void handle_tunnel_connection(const BrokerResponseDocument& document,
                                  DesktopListCallback callback);
    void handle_get_desktop_list(const BrokerResponseDocument& document,
                                 DesktopListCallback callback);
    void handle_connect_to_desktop(const BrokerResponseDocument& document,
                                   ConnectionCallback callback);
    void handle_perform_desktop_operation(const BrokerResponseDocument& document,
                                          DesktopOperationCallback callback,
                                          eVORNA_BROKER_DESKTOP_CMD operation);
    void handle_do_logout(const BrokerResponseDocument& document, ResultCallback callback);

    // What the client keeps (read by the tests).
    bool ipv6_enabled() const { return ipv6Enabled_; }
    const std::string& locale() const { return locale_; }
    const std::string& time_zone() const { return timeZone_; }
    const std::string& mac_address() const { return macAddress_; }
    const std::string& local_ip_address() const { return localIpAddress_; }
    const std::string& local_host_name() const { return localHostName_; }
    const std::string& logged_on_domain() const { return loggedOnDomain_; }
    const std::map<std::string, cDESKTOP_ENTRY>& desktops() const { return desktops_; }

private:
    // Sends one do-submit-authentication document and remembers its screen.
    void submit_screen(SecureString request, const char* screen, AuthCallback callback);
    void post_not_implemented(std::function<void()> call);
    // Whether a cancel came since the connection was made. The transport ends only the
    // request pending when a cancel reaches it, so a step of two requests looks here before
    // it sends its second.
    bool cancel_requested() const { return cancelRequested_.load(); }
    // Hands a cancel that came while the second request was written, after the look above and
    // before the transport began the request (so the transport dropped it), on to that request.
    void hand_on_cancel();

    std::unique_ptr<XmlLogger> logger_;
    std::shared_ptr<broker_link::iHttpsXmlClient> transport_;
    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator_;
    bool ipv6Enabled_ = true;
    std::string lastSubmittedScreen_;
    std::string loggedOnUserName_;
    std::string loggedOnDomain_;
    std::atomic<bool> cancelRequested_{false};  // set by cancel, from any thread
};

}  // namespace vorna::broker::client
