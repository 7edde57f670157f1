// What a user of the broker transport needs of it: the interface, its handlers and the
// connection settings. The Boost.Asio implementation is in https_xml_client.h, which only the
// code that makes one includes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/runtime/secure_string.h"
#include "broker/transport/cert_chain.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/cert_validator_state.h"
#include "broker/transport/transport_results.h"

namespace broker_link {

// Cipher lists of the Vorna broker-protocol client: TLS 1.3 suite first, then TLS 1.2.
inline constexpr const char* kVornaTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384";
inline constexpr const char* kVornaTls13Suites = "TLS_AES_256_GCM_SHA384";

// A client certificate and its unencrypted private key, both PEM; an empty certificate
// means none is offered.
struct ClientCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

using ConnectHandler = std::function<void(cert_validation::ConnectResult)>;
using PostHandler = std::function<void(PostResult)>;

class iHttpsXmlClient {
public:
    virtual ~iHttpsXmlClient() = default;
    virtual void connect(const std::string& host, bool connect_securely,
                         const Security::cX509_CERT_CHAIN& ca_list, ConnectHandler handler,
                         cert_validation::CertValidationHandler validation_handler,
                         const ClientCertificate& client_certificate, int64_t timeout_ms,
                         const std::string& port) = 0;
    virtual void cancel() = 0;
    virtual void run(bool blocking) = 0;
    virtual void disconnect() = 0;
    virtual void clear_cookies() = 0;
    virtual void post(std::string_view path, std::string body, PostHandler handler,
                      std::string_view content_type, int64_t timeout_ms) = 0;
    virtual void complete_post(std::string body, PostHandler handler) = 0;
    virtual void enqueue(std::function<void()> function) = 0;
    virtual void set_reserved_flag() = 0;
    virtual std::string get_local_address() = 0;
    virtual std::string get_local_host_name() = 0;
    virtual std::string get_host_name() = 0;
    virtual std::string get_remote_address() = 0;
    virtual void set_client_log_id(const std::string& id) = 0;
    virtual std::string get_client_log_id() = 0;
    virtual vorna::broker::SecureString get_first_cookie_value() = 0;
    virtual void set_cipher_lists(const std::string& tls12_list,
                                  const std::string& tls13_suites) = 0;
    virtual void resolve_name(const std::string& name,
                              std::function<void(const std::string&)> handler) = 0;
    virtual bool is_remote_ipv6() = 0;
};

// The Boost.Asio transport (HttpsXmlClient), for code that needs only the interface.
std::shared_ptr<iHttpsXmlClient> make_https_xml_client();

}  // namespace broker_link
