// The client of the Vorna broker protocol: connection to the broker, hello and version
// negotiation, and the one path every request and answer takes (posting, transport outcomes,
// reading, error answers, the version rule). Operations queue work on the transport and
// return; their callback runs once, inside run_until_done, on the caller's thread.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/parsing_error.h"
#include "broker/protocol/response_document.h"
#include "broker/protocol/response_reading.h"
#include "broker/protocol/version.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/encrypted_data_cache.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/xml_logger.h"

namespace vorna::broker::client {

using ConnectCallback = std::function<void(BrokerResult, CertResult)>;
using HelloCallback = std::function<void(BrokerResult, HelloResult, cAUTH_RESULT)>;
using AuthCallback = std::function<void(BrokerResult, cAUTH_RESULT)>;
using ResponseHandler = std::function<void(const BrokerResponseDocument&)>;
using ErrorHandler = std::function<void(BrokerResult)>;

inline constexpr const char* kDetectedByClient = "Detected by VornaBrokerLink";
inline constexpr const char* kUnsetClientLogId = "00000000-0000-0000-0000-000000000000";

// "23.06.01" -> "23.6.1": leading zeros of each dot-separated part go; an emptied part is "0".
std::string normalise_product_version(std::string_view version);

class VornaBrokerLink {
public:
    VornaBrokerLink(std::unique_ptr<XmlLogger> logger, std::shared_ptr<broker_link::iHttpsXmlClient> transport,
                    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
                    std::unique_ptr<broker_link::CertificateImporter> importer = broker_link::make_certificate_importer());
    ~VornaBrokerLink();
    VornaBrokerLink(const VornaBrokerLink&) = delete;
    VornaBrokerLink& operator=(const VornaBrokerLink&) = delete;

    static constexpr std::uint32_t kProtocolTag = 0x564F524E;  // "VORN"
    std::uint32_t get_protocol_tag() const { return kProtocolTag; }
    std::string get_protocol_name() const { return "Vorna"; }

    // False (after calling back with ERROR_CODE_INVALID_STATE) when client information is
    // missing; the registration-code form is resolved by the broker session before this.
    bool connect_to_broker(const std::string& address, const std::string& productName,
                           const std::string& productVersion, const std::string& platform, const std::string& locale,
                           const std::string& timeZone, bool connectSecurely, ConnectCallback callback);
    void disconnect_from_broker();

    void send_hello(const VariableMap& variables, HelloCallback callback);
    void get_authentication_configuration(const AuthCallback& callback) const;

    void enable_ipv6(bool) {}
    void enable_protocol(std::string_view name);
    void run_until_done(bool blocking);
    void cancel();
    void set_client_log_id(const std::string& id) { transport_->set_client_log_id(id); }
    std::string get_client_log_id() const { return transport_->get_client_log_id(); }
    void set_oauth_enabled(bool enabled) { oauthEnabled_ = enabled; }
    void set_smart_card_enabled(bool enabled) { smartCardEnabled_ = enabled; }
    bool is_oauth_enabled() const { return oauthEnabled_; }
    bool is_smart_card_enabled() const { return smartCardEnabled_; }

    VersionController get_supported_versions() const { return versions_; }
    void set_supported_versions(const VersionController& versions) { versions_ = versions; }
    Version get_request_version() const { return versions_.request_version(); }
    bool has_broker_capability(std::string_view name) const;

    // The request/answer path shared by every operation.
    void post_request(std::string text, ResponseHandler onResponse, ErrorHandler onError, std::int64_t timeoutMs);
    broker_link::PostHandler buildPostResultHandler(ResponseHandler onResponse, ErrorHandler onError);
    bool check_response(const BrokerResponseResult& answer, const ErrorHandler& onError);
    void handleErrorResponse(const VornaBrokerErrorResponse& answer, const ErrorHandler& onError);
    void handle_parsing_error(const ParsingError& error, const ErrorHandler& onError);
    bool accept_response_version(const iVornaBrokerResponse& answer, const ErrorHandler& onError);
    BrokerResult createUnsupportedVersionResult(const iVornaBrokerResponse& answer) const;
    static BrokerResult createInvalidVersionResult(const std::string& versionText);
    static BrokerResult createUnexpectedVersionResult(const Version& answerVersion, const Version& negotiated);
    static BrokerResult createMalformedResponseResult(const ParsingError& error);

    // Read by the tests and the later operations.
    const std::string& product_version() const { return productVersion_; }
    const std::string& time_zone() const { return timeZone_; }
    const std::string& mac_address() const { return macAddress_; }
    const std::string& local_ip_address() const { return localIpAddress_; }
    bool has_broker_certificate() const { return brokerCertificate_ != nullptr; }
    bool has_credential_key_cache() const { return credentialKeys_.has_value(); }
    const std::vector<std::string>& enabled_protocols() const { return enabledProtocols_; }

private:
    void handle_connect_to_broker(broker_link::cert_validation::ConnectResult result, const ConnectCallback& callback);
    void handle_response_body(const SecureString& body, const ResponseHandler& onResponse, const ErrorHandler& onError);
    void handle_hello_resp(const BrokerResponseDocument& document, const HelloCallback& callback);
    // Checks and takes over an accepted hello answer; nothing when a failure was reported.
    std::optional<HelloResult> take_hello_answer(const BrokerResponseResult& answer, const ErrorHandler& onError);
    void renew_credential_keys();
    void check_locale(const std::string& brokerLocale) const;
    void log_document(const BrokerResponseDocument& document) const;

    // Client information (sent in hello and later requests).
    std::unique_ptr<broker_link::CertificateImporter> importer_;
    std::string productName_;
    std::string productVersion_;
    std::string platform_;
    std::string locale_;
    std::string timeZone_;
    std::string localHostName_;
    std::string localIpAddress_;
    std::string macAddress_;
    std::string brokerIpAddress_;
    bool oauthEnabled_ = false;
    bool smartCardEnabled_ = true;

    std::unique_ptr<XmlLogger> logger_;
    std::shared_ptr<broker_link::iHttpsXmlClient> transport_;
    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator_;
    BrokerResult lastAuthResult_{BrokerResult::ERROR_CODE_INVALID_PARAMS};
    cAUTH_RESULT lastAuth_;
    std::vector<std::string> capabilities_;
    std::unique_ptr<X509, decltype(&X509_free)> brokerCertificate_{nullptr, &X509_free};
    std::mutex connectionMutex_;
    std::vector<std::string> enabledProtocols_{"VORNA"};
    VersionController versions_{{kVersion20, kVersion21}};
    std::optional<crypto::EncryptedDataCache> credentialKeys_;
};

}  // namespace vorna::broker::client
