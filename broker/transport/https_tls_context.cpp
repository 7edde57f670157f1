// The TLS side of HttpsXmlClient: context options, cipher lists, the trust store built from
// the CA list, the client certificate, and the verify callbacks that reach the validators.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "broker/runtime/text_utils.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_log.h"
#include "core/runtime/tls_floor.h"

namespace broker_link {
namespace {

namespace ssl = boost::asio::ssl;

// The validators judge key sizes themselves (RSA from 1024 bits, EC from 163), so the
// library's own floor is set to the level that admits exactly those.
constexpr int kTlsSecurityLevel = 1;

struct ContextVerifyCallback {
    HttpsXmlClient* client;
    bool operator()(bool preverified, ssl::verify_context& context) const {
        return client->call_verify_function(preverified, context.native_handle());
    }
};

struct StreamVerifyCallback {
    HttpsXmlClient* client;
    bool operator()(bool preverified, ssl::verify_context& context) const {
        return client->call_verify_function(preverified, context.native_handle());
    }
};

}  // namespace

void HttpsXmlClient::configure_tls_context() {
    tls_context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    SSL_CTX* context = tls_context_.native_handle();
    // Answers carry credentials (gateway tickets, card commands holding the PIN): the library
    // wipes what it decrypted once it has handed it over, and its buffers as they go.
    SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    // TLS 1.2 at the lowest; a higher floor of the system's OpenSSL settings stays.
    vorna::openssl::setTlsFloor(context);
    SSL_CTX_set_security_level(context, kTlsSecurityLevel);
}

void HttpsXmlClient::set_cipher_lists(const std::string& tls12_list,
                                      const std::string& tls13_suites) {
    // One list in the library's joined form ("TLS 1.3 suites:TLS 1.2 list") becomes OpenSSL's
    // two settings; the library's answer is not used.
    SSL_CTX* context = tls_context_.native_handle();
    if (!tls13_suites.empty()) {
        SSL_CTX_set_ciphersuites(context, tls13_suites.c_str());
    }
    if (!tls12_list.empty()) {
        SSL_CTX_set_cipher_list(context, tls12_list.c_str());
    }
    SSL_CTX_set_security_level(context, kTlsSecurityLevel);
    ERR_clear_error();
}

void HttpsXmlClient::add_ca_certificates(const Security::cX509_CERT_CHAIN& list) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return;
    }
    SSL_CTX_set_cert_store(tls_context_.native_handle(), store);  // frees the previous store

    unsigned added = 0;
    for (size_t index = 0; index < list.size(); ++index) {
        size_t length = 0;
        if (!list.get_cert(index, nullptr, &length)) {
            continue;
        }
        std::string der(length, '\0');
        if (!list.get_cert(index, reinterpret_cast<uint8_t*>(der.data()), &length)) {
            continue;
        }
        tls::X509Ptr cert = tls::parse_der(der);
        if (!cert) {
            continue;
        }
        const std::string subject = vorna::broker::x509_subject_text(cert.get());
        const std::string issuer = vorna::broker::x509_issuer_text(cert.get());
        const std::string serial = vorna::broker::x509_serial_text(cert.get());
        if (X509_STORE_add_cert(store, cert.get()) == 1) {
            transport_log(
                kLogVerbose, 0,
                "Adding certificates to SSL context: added subject '%s', issuer '%s', serial '%s'.",
                subject.c_str(), issuer.c_str(), serial.c_str());
            ++added;
        } else {
            transport_log(kLogDetail, kLogCodeFailure,
                          "Adding certificates to SSL context: Failed to add subject '%s', issuer "
                          "'%s', serial '%s'.",
                          subject.c_str(), issuer.c_str(), serial.c_str());
        }
    }
    ERR_clear_error();
    transport_log(kLogDetail, 0,
                  "Adding certificates to SSL context: successfully added %u of %u certificates.",
                  added, static_cast<unsigned>(list.size()));
}

bool HttpsXmlClient::set_client_certificate(const ClientCertificate& certificate) {
    // The certificate goes on this connection's stream only: a later connect without one
    // offers none.
    ERR_clear_error();
    SSL* connection = stream_->native_handle();
    tls::X509Ptr cert = tls::parse_pem(certificate.certificate_pem);
    if (!cert || SSL_use_certificate(connection, cert.get()) != 1) {
        transport_log(kLogError, kLogCodeFailure, "Invalid client certificate");
        ERR_clear_error();
        return false;
    }
    if (certificate.private_key_pem.empty()) {
        return false;
    }
    const std::string& key_text = certificate.private_key_pem;
    tls::BioPtr bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
    tls::EvpPkeyPtr key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, tls::pem_no_passphrase, nullptr)
            : nullptr);
    if (!key || SSL_use_PrivateKey(connection, key.get()) != 1 ||
        SSL_check_private_key(connection) != 1) {
        transport_log(kLogError, kLogCodeFailure, "Invalid client private key");
        ERR_clear_error();
        return false;
    }
    return true;
}

void HttpsXmlClient::install_verification(
    cert_validation::CertValidationHandler validation_handler) {
    verify_function_ = [this, handler = std::move(validation_handler)](bool preverified,
                                                                       X509_STORE_CTX* context) {
        if (!handler) {
            transport_log(kLogError, kLogCodeFailure,
                          "No certificate validation handler is available to connect securely.");
            return false;
        }
        return handler(preverified, context, state_);
    };
    const auto mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
    tls_context_.set_verify_callback(ContextVerifyCallback{this});
    tls_context_.set_verify_mode(mode);
    stream_->set_verify_callback(StreamVerifyCallback{this});
    stream_->set_verify_mode(mode);
}

// Runs inside the TLS library's handshake, which no exception may cross: a handler that
// throws (out of memory, say) refuses the certificate, and the handshake fails as for any
// refusal.
bool HttpsXmlClient::call_verify_function(bool preverified, X509_STORE_CTX* context) noexcept {
    try {
        return verify_function_ ? verify_function_(preverified, context) : false;
    } catch (...) {
        transport_log(kLogError, kLogCodeFailure,
                      "The certificate validation failed on an exception: the certificate is "
                      "refused.");
        return false;
    }
}

}  // namespace broker_link
