// Server certificate validation per broker protocol. The validators never fail a
// handshake themselves: they accumulate a verdict in the transport's CertValidatorState,
// which the transport reads when the handshake is over.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "broker/transport/cert_validator_state.h"

namespace broker_link::cert_validation {

// Certificate error codes of cert_errors (0: no error at that depth).
enum CertErrorCode : int32_t {
    CERT_ERROR_NONE = 0,
    CERT_ERROR_KEY_TOO_SHORT = 27,
    CERT_ERROR_HOST_NAME_MISMATCH = 28,
    CERT_ERROR_UNMAPPED = 30,
};

// X509_V_ERR_* → certificate error code.
int32_t map_tls_verify_error(int tls_error);

// Self-signed means: the certificate names itself as issuer and its signature verifies
// with its own public key. A certificate that merely repeats its subject as issuer is not.
bool is_self_signed(X509* certificate);

// The host-name check of the leaf: IP literals against the IP entries, names against the
// DNS names (and the subject's CN when the certificate has none).
bool host_matches(X509* certificate, const std::string& host_name);

class CertValidatorHandler {
public:
    virtual ~CertValidatorHandler() = default;
    virtual bool verify(bool preverified, X509_STORE_CTX* context, CertValidatorState& state) = 0;
    virtual bool accept_chain_error(X509_STORE_CTX* context, int depth,
                                    CertValidatorState& state) = 0;

    // The handler connect takes, forwarding to this validator; the validator must outlive it.
    CertValidationHandler handler();
};

// Clients of the Vorna broker protocol.
class CertValidatorHandlerVbp final : public CertValidatorHandler {
public:
    bool verify(bool preverified, X509_STORE_CTX* context, CertValidatorState& state) override;
    bool accept_chain_error(X509_STORE_CTX* context, int depth, CertValidatorState& state) override;
    static bool check_key_strength(X509* certificate);
};

// The ZAzezu View client.
class CertValidatorHandlerView final : public CertValidatorHandler {
public:
    bool verify(bool preverified, X509_STORE_CTX* context, CertValidatorState& state) override;
    bool accept_chain_error(X509_STORE_CTX* context, int depth, CertValidatorState& state) override;
};

}  // namespace broker_link::cert_validation
