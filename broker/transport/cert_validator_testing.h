// What the certificate validators' tests share: a chain verified as a TLS client verifies it,
// with a validator as the callback; a context made to report one chain error; a platform store
// that counts what it is asked and told.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>
#include <vector>

#include "broker/transport/cert_validator.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_test_support.h"

namespace broker_link::cert_validation {

struct VerifyRun {
    CertValidatorState state;
    std::vector<std::pair<int, int>> tls_errors;  // (X509_V_ERR, depth) as the library met them
    CertValidatorHandler* validator = nullptr;
};

inline int harness_callback(int ok, X509_STORE_CTX* context) {
    auto* run = static_cast<VerifyRun*>(X509_STORE_CTX_get_app_data(context));
    if (!ok) {
        run->tls_errors.emplace_back(X509_STORE_CTX_get_error(context),
                                     X509_STORE_CTX_get_error_depth(context));
    }
    return run->validator->verify(ok != 0, context, run->state) ? 1 : 0;
}

struct ChainCase {
    const char* leaf;
    std::vector<const char*> untrusted;
    std::vector<const char*> cas;
    const char* host;
};

// Verifies a chain given as PEM texts as a TLS client does (purpose ssl_server, security
// level 1) with the validator as the verify callback.
inline void verify_pems(CertValidatorHandler& validator, const std::string& leafPem,
                        const std::vector<std::string>& untrustedPems,
                        const std::vector<std::string>& caPems, const char* host, VerifyRun& run,
                        CertCheckResult start = PASSED) {
    run.validator = &validator;
    run.state.host_name = host;
    run.state.check_result = start;
    tls::X509StorePtr store(X509_STORE_new());
    for (const std::string& ca : caPems) {
        tls::X509Ptr cert = tls::parse_pem(ca);
        X509_STORE_add_cert(store.get(), cert.get());
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (const std::string& text : untrustedPems) {
        sk_X509_push(untrusted, tls::parse_pem(text).release());
    }
    tls::X509Ptr leaf = tls::parse_pem(leafPem);
    tls::X509StoreCtxPtr context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted);
    X509_STORE_CTX_set_default(context.get(), "ssl_server");
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context.get()), 1);
    X509_STORE_CTX_set_app_data(context.get(), &run);
    X509_STORE_CTX_set_verify_cb(context.get(), harness_callback);
    X509_verify_cert(context.get());
    sk_X509_pop_free(untrusted, X509_free);
}

// The same for a chain of the checked-in files.
inline void verify_chain(CertValidatorHandler& validator, const ChainCase& c, VerifyRun& run,
                         CertCheckResult start = PASSED) {
    std::vector<std::string> untrusted;
    for (const char* name : c.untrusted) untrusted.push_back(testing::pem(name));
    std::vector<std::string> cas;
    for (const char* name : c.cas) cas.push_back(testing::pem(name));
    verify_pems(validator, testing::pem(c.leaf), untrusted, cas, c.host, run, start);
}

// A verification context made to report `error` at the certificate named, as the chain
// callback is handed one.
struct ReportedChainError {
    tls::X509StorePtr store{X509_STORE_new()};
    tls::X509Ptr cert;
    tls::X509StoreCtxPtr context{X509_STORE_CTX_new()};

    ReportedChainError(const char* certName, int error)
        : cert(tls::parse_pem(testing::pem(certName))) {
        EXPECT_EQ(X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr), 1);
        X509_STORE_CTX_set_current_cert(context.get(), cert.get());
        X509_STORE_CTX_set_error(context.get(), error);
    }
};

// A platform store that answers as told and counts what it is asked and told.
struct CountingVerifier final : ICertVerifier {
    explicit CountingVerifier(bool answer) : answer(answer) {}
    bool check(X509*) override {
        ++checks;
        return answer;
    }
    void accept(X509*) override { ++accepts; }
    bool answer;
    int checks = 0;
    int accepts = 0;
};

}  // namespace broker_link::cert_validation
