// The per-transport certificate verdict that the validators accumulate during a handshake.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/runtime/cert_thumbprint_store.h"
#include "broker/transport/cert_chain.h"

namespace broker_link::cert_validation {

enum CertCheckResult : int32_t {
    NOT_CHECKED = 0,
    PASSED = 1,
    FAILED = 2,
    FAILED_BUT_WARNABLE = 3,
};

const char* cert_check_result_name(CertCheckResult result);

// A verifier the operating system may offer; there is none on Linux.
class ICertVerifier {
public:
    virtual ~ICertVerifier() = default;
    virtual bool check(X509* certificate) = 0;
    virtual void accept(X509* certificate) = 0;
};

std::shared_ptr<ICertVerifier> create_platform_verifier();

// Remembered certificate thumbprints per host (the broker library's thumbprint store).
using vorna::broker::CertThumbprintStore;

struct CertValidatorState {
    bool connect_securely = true;
    std::unique_ptr<Security::cX509_CERT_CHAIN> server_chain =
        std::make_unique<Security::cX509_CERT_CHAIN>();
    std::shared_ptr<CertThumbprintStore> host_certificate_store;
    std::shared_ptr<ICertVerifier> platform_verifier;
    std::string host_name;
    bool date_invalid_seen = false;
    bool self_signed_single_chain = false;
    bool unknown_ca_seen = false;
    bool host_name_ok = false;
    std::string error_text;
    CertCheckResult check_result = NOT_CHECKED;
    std::vector<int32_t> cert_errors;
};

// The per-protocol validation handler handed to connect; true accepts the certificate.
using CertValidationHandler =
    std::function<bool(bool preverified, X509_STORE_CTX*, CertValidatorState&)>;

}  // namespace broker_link::cert_validation
