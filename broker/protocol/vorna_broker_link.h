// The client of the Vorna broker protocol: connection to the broker, hello and version
// negotiation, authentication, the desktop list and desktop operations, and the one path
// every request and answer takes (posting, transport outcomes, reading, error answers, the
// version rule). Operations queue work on the transport and return; their callback runs once,
// inside run_until_done, on the caller's thread. Nothing thrown inside leaves an operation:
// it becomes the operation's failure result.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/auth_requests.h"
#include "broker/protocol/auth_session_responses.h"
#include "broker/protocol/broker_link_interface.h"
#include "broker/protocol/broker_request.h"
#include "broker/protocol/broker_results.h"
#include "broker/protocol/connection_targets.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/parsing_error.h"
#include "broker/protocol/response_document.h"
#include "broker/protocol/response_reading.h"
#include "broker/protocol/session_provisioning.h"
#include "broker/protocol/version.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/encrypted_data_cache.h"
#include "broker/transport/https_xml_transport.h"
#include "broker/transport/smart_card_authenticator.h"
#include "broker/transport/xml_logger.h"

namespace vorna::broker::client {

using ResponseHandler = std::function<void(const BrokerResponseDocument&)>;
using ErrorHandler = std::function<void(BrokerResult)>;
// "https://" + registration code -> broker address; empty when the code is unknown.
using RegistrationCodeConverter = std::function<std::string(const std::string&)>;

inline constexpr const char* kDetectedByClient = "Detected by VornaBrokerLink";
inline constexpr const char* kUnsetClientLogId = "00000000-0000-0000-0000-000000000000";

// "23.06.01" -> "23.6.1": leading zeros of each dot-separated part go; an emptied part is "0".
std::string normalise_product_version(std::string_view version);

class VornaBrokerLink final : public iBrokerLink {
public:
    VornaBrokerLink(std::unique_ptr<XmlLogger> logger,
                    std::shared_ptr<broker_link::iHttpsXmlClient> transport,
                    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
                    std::unique_ptr<broker_link::CertificateImporter> importer =
                        broker_link::make_certificate_importer());
    ~VornaBrokerLink() override;

    static constexpr std::uint32_t kProtocolTag = 0x564F524E;  // "VORN"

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
    std::string get_protocol_name() const override { return "Vorna"; }
    void enable_ipv6(bool) override {}
    void enable_protocol(std::string_view name) override;
    void run_until_done(bool blocking) override;
    void cancel() override;
    void set_client_log_id(const std::string& id) override { transport_->set_client_log_id(id); }
    std::string get_client_log_id() const override { return transport_->get_client_log_id(); }
    void set_oauth_enabled(bool enabled) override { oauthEnabled_ = enabled; }
    void set_smart_card_enabled(bool enabled) override { smartCardEnabled_ = enabled; }
    bool is_oauth_enabled() const override { return oauthEnabled_; }
    bool is_smart_card_enabled() const override { return smartCardEnabled_; }

    // ---- further operations ----
    // Who provisions a session that an allocation names provisioners for; by default (and
    // when given none) the library's session provisioning service.
    void set_session_provisioner(SessionProvisioner provisioner);
    // How registration codes become broker addresses (the region table of the library).
    void set_registration_code_converter(RegistrationCodeConverter converter);

    // The smart-card steps of an allocation: the card's answer to the broker's APDU, or the
    // broker's nonce signed by the card.
    void send_alloc_pending_smart_card_apdu(const std::string& apduId,
                                            const SecureString& cardAnswer,
                                            ConnectionCallback callback);
    void send_alloc_pending_smart_card_nonce(const std::string& signedNonce,
                                             ConnectionCallback callback);
    // The card access behind smart-card log-on; by default the library's resource manager.
    void set_smart_card_resource_manager(const quil_iccrm_api* resourceManager) {
        smartCardResourceManager_ = resourceManager;
    }

    VersionController get_supported_versions() const { return versions_; }
    void set_supported_versions(const VersionController& versions) { versions_ = versions; }
    Version get_request_version() const { return versions_.request_version(); }
    bool has_broker_capability(std::string_view name) const;
    std::string select_desktop_protocol(const std::string& desktopId) const;

    // The request/answer path shared by every operation.
    void post_request(std::string text, ResponseHandler onResponse, ErrorHandler onError,
                      std::int64_t timeoutMs);
    broker_link::PostHandler buildPostResultHandler(ResponseHandler onResponse,
                                                    ErrorHandler onError);
    bool check_response(const BrokerResponseResult& answer, const ErrorHandler& onError);
    void handleErrorResponse(const VornaBrokerErrorResponse& answer, const ErrorHandler& onError);
    void handle_parsing_error(const ParsingError& error, const ErrorHandler& onError);
    bool accept_response_version(const iVornaBrokerResponse& answer, const ErrorHandler& onError);
    BrokerResult createUnsupportedVersionResult(const iVornaBrokerResponse& answer) const;
    static BrokerResult createInvalidVersionResult(const std::string& versionText);
    static BrokerResult createUnexpectedVersionResult(const Version& answerVersion,
                                                      const Version& negotiated);
    static BrokerResult createMalformedResponseResult(const ParsingError& error);

    // What the client derived and keeps (read by the tests).
    const std::string& product_version() const { return productVersion_; }
    const std::string& time_zone() const { return timeZone_; }
    const std::string& mac_address() const { return macAddress_; }
    const std::string& local_ip_address() const { return localIpAddress_; }
    bool has_broker_certificate() const { return brokerCertificate_ != nullptr; }
    bool has_credential_key_cache() const { return credentialKeys_.has_value(); }
    bool has_smart_card_authenticator() const { return smartCard_ != nullptr; }
    const std::vector<std::string>& enabled_protocols() const { return enabledProtocols_; }
    const std::map<std::string, cDESKTOP_ENTRY>& desktops() const { return desktops_; }

private:
    struct PendingOperation;

    // The broker's address for a registration code, empty (and logged) when none is known.
    std::string registered_broker_address(const std::string& registrationCode);
    // What the requests tell the broker of this client, kept for the connection.
    void keep_client_description(const std::string& productName, const std::string& productVersion,
                                 const std::string& platform, const std::string& locale,
                                 const std::string& timeZone);
    void handle_connect_to_broker(broker_link::cert_validation::ConnectResult result,
                                  const ConnectCallback& callback);
    void handle_response_body(const SecureString& body, const ResponseHandler& onResponse,
                              const ErrorHandler& onError);
    void handle_hello_resp(const BrokerResponseDocument& document, const HelloCallback& callback);
    // Checks and takes over an accepted hello answer; nothing when a failure was reported.
    std::optional<HelloResult> take_hello_answer(const BrokerResponseResult& answer,
                                                 const ErrorHandler& onError);
    void renew_credential_keys();
    void check_locale(const std::string& brokerLocale) const;
    void log_document(const BrokerResponseDocument& document) const;

    // Registers the operation now starting, so that an exception in the I/O loop can end it
    // with `onFailure` beside its BrokerResult; the returned wrapper of the caller's callback
    // lets only the first answer through.
    template <typename... Results>
    std::function<void(BrokerResult, Results...)> track(
        std::function<void(BrokerResult, Results...)> callback, Results... onFailure);
    void fail_pending_operation(const std::exception& error);
    using RequestMaker = std::function<std::unique_ptr<iVornaBrokerRequest>()>;
    // Renders the request `make` builds and posts it; anything thrown on the way ends the
    // operation through `onError`.
    void send_request(const char* operation, const RequestMaker& make, ResponseHandler onResponse,
                      ErrorHandler onError, std::int64_t timeoutMs);
    // Runs `send`; anything it throws ends the operation through `onError`.
    void guarded_send(const char* operation, const ErrorHandler& onError,
                      const std::function<void()>& send);
    // Whether a cancel came since the connection was made. The transport ends only the
    // request pending when a cancel reaches it, so a step that sends a further request from
    // the reader of an answer looks here before it sends it.
    bool cancel_requested() const { return cancelRequested_.load(); }
    // Hands a cancel that came while a further request was written, after the look above and
    // before the transport began the request (so the transport dropped it), on to that request.
    void hand_on_cancel();

    // Runs the common answer check and hands an accepted answer to `take`; false when a
    // failure was reported instead.
    bool take_answer(const BrokerResponseResult& answer, const ErrorHandler& onError,
                     const std::function<void(const iVornaBrokerResponse&)>& take);

    // Authentication (answers feed the last authentication outcome).
    using AuthOutcome = std::pair<BrokerResult, cAUTH_RESULT>;
    using AuthAnswerHandler =
        std::function<void(const BrokerResponseDocument&, const AuthCallback&)>;
    using SessionAnswerMaker = std::function<std::unique_ptr<iAuthenticationSessionResponse>()>;
    bool uses_v22_form() const;
    // The 2.2 credential requests need the broker's session certificate and our key.
    bool refuse_without_broker_certificate(const char* logLine, const AuthCallback& callback) const;
    SealingKeys broker_sealing_keys(crypto::SecureBytes& key) const;
    void send_authentication(const char* operation, const RequestMaker& make,
                             AuthAnswerHandler handleAnswer, AuthCallback callback);
    AuthAnswerHandler authenticate_answer(std::string expectedMethod);
    void handle_authentication_resp(const BrokerResponseDocument& document,
                                    const std::string& expectedMethod,
                                    const AuthCallback& callback);
    void handle_update_password_resp(const BrokerResponseDocument& document,
                                     const AuthCallback& callback);
    void take_auth_answer(
        const BrokerResponseResult& answer, const AuthCallback& callback,
        const std::function<std::optional<AuthOutcome>(const iVornaBrokerResponse&)>& convert);
    std::unique_ptr<SmartCardAuthenticator> make_smart_card_authenticator(
        std::string_view reader, std::uint32_t certificateIndex, std::string_view pin,
        std::uint32_t shareMode) const;
    // Opens the card for a smart-card log-on; ERROR_CODE_NONE with smartCard_ holding it, or
    // the failure with none held (and the PIN attempts left when the card did not connect).
    BrokerResult::eERROR_CODE open_smart_card(const std::string& cardReader,
                                              std::int32_t certificateIndex,
                                              const SecureString& pin, std::int32_t shareMode,
                                              std::int32_t* remainingPinAttempts);
    void not_implemented(AuthCallback callback);
    void send_allocation_continuation(const char* operation, const SessionAnswerMaker& makeAnswer,
                                      ConnectionCallback callback);
    // Posts one step of an allocation whose callback is tracked already. The card's steps
    // that a broker asks for go out this way under the allocation's own callback: tracking
    // it again would nest one more call around it for every step, until a long series of
    // steps runs the stack out.
    void post_allocation_step(const char* operation, const SessionAnswerMaker& makeAnswer,
                              const ConnectionCallback& callback);
    void send_smart_card_apdu_step(const std::string& apduId, const SecureString& cardAnswer,
                                   const ConnectionCallback& tracked);
    void send_smart_card_nonce_step(const std::string& signedNonce,
                                    const ConnectionCallback& tracked);

    // Desktops.
    void handle_get_resource_list_resp(const BrokerResponseDocument& document,
                                       const DesktopListCallback& callback);
    void handle_perform_desktop_operation(const BrokerResponseDocument& document,
                                          const DesktopOperationCallback& callback,
                                          eVORNA_BROKER_DESKTOP_CMD operation);
    void handle_do_logout(const BrokerResponseDocument& document, const ResultCallback& callback);
    // Allocation answers.
    void handle_allocate_resource_resp(const BrokerResponseDocument& document,
                                       const ConnectionCallback& callback);
    // The resource is allocated: its session is provisioned, or its target reported.
    void handle_allocation_granted(const VornaBrokerAllocateResourceResponse& allocation,
                                   const ConnectionCallback& callback);
    // The allocation waits for a further authentication (the form's own session details).
    void handle_allocation_pending(const VornaBrokerAllocateResourceResponse& allocation,
                                   const VornaBrokerAllocateResourceResponseV21* v21Answer,
                                   const VornaBrokerAllocateResourceResponseV22* v22Answer,
                                   const ConnectionCallback& callback);
    BrokerResult allocation_failure(const VornaBrokerAllocateResourceResponse& answer) const;
    void continue_pending_allocation(const VornaBrokerAllocateResourceResponse& answer,
                                     const AuthenticateSession* session,
                                     const ConnectionCallback& callback);
    // The broker's smart-card step: a nonce the card signs, or an APDU relayed to it.
    void continue_smart_card_allocation(const AuthenticateSession& session,
                                        const ConnectionCallback& callback);
    void answer_smart_card_nonce(const std::string& nonce, const ConnectionCallback& callback);
    void relay_smart_card_challenge(const std::pair<std::string, SecureString>& challenge,
                                    const ConnectionCallback& callback);
    void take_target(const TargetInfo& target, const std::optional<std::string>& gateways,
                     const std::optional<std::string>& protocol,
                     std::optional<std::vector<AlternateTargetInfo>> alternateTargets,
                     std::optional<GatewayTicketInfo> gatewayTicket);
    cDESKTOP_CONNECTION_RESULT kept_connection_result() const;
    // Reports the kept target, its host name resolved to an address first.
    void finish_allocation(const ConnectionCallback& callback);
    void provision_session(const std::vector<ProvisionerInfo>& provisioners,
                           const ConnectionCallback& callback);
    // The session provisioner's answer: its target becomes the allocation's, or its failure
    // the allocation's.
    void take_provisioned_target(const BrokerResponseDocument& document,
                                 const ConnectionCallback& callback);
    // Ends the allocation as cancelled, before its next request, when a cancel came.
    bool end_if_cancelled(const ConnectionCallback& callback) const;

    std::unique_ptr<XmlLogger> logger_;
    std::shared_ptr<broker_link::iHttpsXmlClient> transport_;
    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator_;
    cDESKTOP_TARGET keptTarget_;
    cGATEWAY_TICKET keptGatewayTicket_;
    cALTERNATE_TARGET_LIST keptAlternateTargets_;
    bool targetReady_ = false;
    BrokerResult lastAuthResult_{BrokerResult::ERROR_CODE_INVALID_PARAMS};
    cAUTH_RESULT lastAuth_;
    std::vector<std::string> capabilities_;
    std::unique_ptr<SmartCardAuthenticator> smartCard_;
    broker_link::tls::X509Ptr brokerCertificate_;
    broker_link::tls::X509Ptr agentCertificate_;
    std::mutex connectionMutex_;
    std::vector<std::string> enabledProtocols_{"VORNA"};
    VersionController versions_{{kVersion20, kVersion21}};
    std::optional<crypto::EncryptedDataCache> credentialKeys_;
    bool resourceAccepts22Credentials_ = true;
    RegistrationCodeConverter registrationCodes_;
    std::shared_ptr<PendingOperation> pending_;
    const quil_iccrm_api* smartCardResourceManager_ = nullptr;
    SessionProvisioner sessionProvisioner_{&run_session_provisioning};
    std::atomic<bool> cancelRequested_{false};  // set by cancel, from any thread
};

}  // namespace vorna::broker::client
