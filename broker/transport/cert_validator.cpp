#include "broker/transport/cert_validator.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "broker/runtime/broker_address.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_log.h"

namespace broker_link::cert_validation {
namespace {

constexpr int kMinRsaBits = 1024;
constexpr int kMinEcBits = 163;

constexpr const char* kHostNameText =
    "the host name on the certificate is invalid or does not match.";
constexpr const char* kKeyLengthText =
    "the RSA key length on the certificate is less than the minimum length.";
constexpr const char* kDiffersText =
    "the certificate is unverifiable and differs from the earlier unverifiable certificate.";

// X509_V_ERR number → certificate error code. The two key-size verdicts of the TLS library
// (66, 67) are the same fault as the validators' own key check and share its code.
constexpr std::array<std::pair<int, int32_t>, 31> kTlsVerifyErrorMap = {{
    {2, 1},   {3, 2},   {4, 3},   {5, 4},   {6, 5},   {7, 6},   {8, 7},   {9, 8},
    {10, 9},  {11, 10}, {12, 11}, {13, 12}, {14, 12}, {15, 12}, {16, 12}, {18, 13},
    {19, 14}, {20, 29}, {21, 15}, {23, 16}, {26, 18}, {27, 19}, {28, 20}, {29, 22},
    {33, 23}, {34, 24}, {36, 25}, {37, 17}, {79, 17}, {66, 27}, {67, 27},
}};

const char* yes_no(bool value) {
    return value ? "TRUE" : "FALSE";
}

// Stores the certificate at its depth in the server chain and gives both.
std::pair<X509*, int> record_current(X509_STORE_CTX* context, CertValidatorState& state) {
    X509* cert = X509_STORE_CTX_get_current_cert(context);
    int depth = X509_STORE_CTX_get_error_depth(context);
    if (cert != nullptr && depth >= 0) {
        state.server_chain->set_cert(static_cast<size_t>(depth), cert);
    }
    return {cert, depth};
}

// The steps both validators begin with: log the start, let an insecure connect through,
// record the certificate at its depth. Gives the certificate to check, or nothing when the
// callback is to answer "continue" at once (insecure connect, or no certificate: FAILED).
std::optional<std::pair<X509*, int>> begin_verify(const char* broker_kind, bool preverified,
                                                  X509_STORE_CTX* context,
                                                  CertValidatorState& state) {
    transport_log_text(
        kLogDetail, 0,
        std::string("HttpsXmlClient: Starting custom TLS certificate verification for ") +
            broker_kind + " broker client. TLS pre-verification " +
            (preverified ? "succeeded" : "failed") + ".");
    if (!state.connect_securely) {
        return std::nullopt;
    }
    auto current = record_current(context, state);
    if (current.first == nullptr) {
        state.check_result = FAILED;
        return std::nullopt;
    }
    return current;
}

bool system_check(bool preverified, X509* cert, const CertValidatorState& state) {
    if (preverified || !state.platform_verifier) {
        return false;
    }
    return state.platform_verifier->check(cert);
}

int32_t& error_slot(CertValidatorState& state, int depth) {
    size_t index = static_cast<size_t>(depth < 0 ? 0 : depth);
    if (state.cert_errors.size() <= index) {
        state.cert_errors.resize(index + 1, CERT_ERROR_NONE);
    }
    return state.cert_errors[index];
}

void lower_to_warnable(CertValidatorState& state) {
    if (state.check_result != FAILED) {
        state.check_result = FAILED_BUT_WARNABLE;
    }
}

int ec_degree(EVP_PKEY* key) {
    char group[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) {
        return -1;
    }
    int nid = OBJ_txt2nid(group);
    if (nid == NID_undef) {
        nid = EC_curve_nist2nid(group);
    }
    EC_GROUP* ec_group = nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid);
    if (ec_group == nullptr) {
        return -1;
    }
    int degree = EC_GROUP_get_degree(ec_group);
    EC_GROUP_free(ec_group);
    return degree;
}

// The View broker's certificates need an RSA key of at least kMinRsaBits.
bool view_key_strong_enough(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        transport_log(kLogInfo, kLogCodeFailure, "Certificate invalid: unable to extract key");
        return false;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        transport_log(kLogInfo, kLogCodeFailure, "Certificate invalid: key type != RSA");
        return false;
    }
    const int bits = EVP_PKEY_get_size(key) * 8;
    if (bits < kMinRsaBits) {
        transport_log_text(kLogInfo, kLogCodeFailure,
                           "Certificate invalid: RSA key length=" + std::to_string(bits) +
                               " < MIN " + std::to_string(kMinRsaBits));
        return false;
    }
    transport_log_text(kLogVerbose, 0, "Valid certificate RSA key length=" + std::to_string(bits));
    return true;
}

// The host's leaf is offered to the store when it passed, and a lone self-signed leaf when the
// store does not know the host yet or knows another certificate for it (which is reported).
// The store keeps an entry it has as it is, so only a host it did not know gains one. Its flag
// is set only when the whole chain has earned "passed" so far (`chain_passed`).
void remember_host_certificate(CertThumbprintStore& store, X509* cert, bool passed,
                               bool chain_passed, CertValidatorState& state) {
    // The log lines wait for the lock's release: the log function may reach the store again.
    CertThumbprintStore::FileUpdate update = store.lock_file_update();
    // A missing file keeps what the store holds and a damaged one empties it: either way a host
    // it does not hold counts as unknown. A file that is there and does not read is reported.
    std::error_code error;
    const bool unreadable = !store.load() && std::filesystem::exists(store.path(), error);
    const auto report = [&store, unreadable] {
        if (unreadable) {
            transport_log(kLogError, kLogCodeFailure,
                          "The certificate store %s does not read: the hosts it remembered count "
                          "as unknown",
                          store.path().c_str());
        }
    };
    const int known = store.check(state.host_name, cert);
    const bool is_new =
        state.self_signed_single_chain && known == CertThumbprintStore::CHECK_UNKNOWN_HOST;
    const bool differs =
        state.self_signed_single_chain && known == CertThumbprintStore::CHECK_OTHER_CERTIFICATE;
    if (differs) {
        state.error_text = kDiffersText;
    }
    if (!passed && !is_new && !differs) {
        update.unlock();
        report();
        return;
    }
    store.add(state.host_name, cert, chain_passed ? 1 : 0);
    const bool saved = store.save();
    update.unlock();
    report();
    if (!saved) {
        transport_log(kLogInfo, kLogCodeFailure, "Could not save the certificate store %s",
                      store.path().c_str());
    }
}

}  // namespace

const char* cert_check_result_name(CertCheckResult result) {
    switch (result) {
        case NOT_CHECKED:
            return "NOT_CHECKED";
        case PASSED:
            return "PASSED";
        case FAILED:
            return "FAILED";
        case FAILED_BUT_WARNABLE:
            return "FAILED_BUT_WARNABLE";
    }
    return "UNKNOWN";
}

std::shared_ptr<ICertVerifier> create_platform_verifier() {
    return nullptr;
}

int32_t map_tls_verify_error(int tls_error) {
    for (const auto& [number, code] : kTlsVerifyErrorMap) {
        if (number == tls_error) {
            return code;
        }
    }
    return CERT_ERROR_UNMAPPED;
}

bool is_self_signed(X509* certificate) {
    transport_log(kLogInfo, 0, "Subject name: %s", tls::one_line_subject(certificate).c_str());
    char issuer[257] = {};
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer,
                      static_cast<int>(sizeof issuer) - 1);
    transport_log(kLogInfo, 0, "Issuer name: %s", issuer);
    if (X509_check_issued(certificate, certificate) != X509_V_OK) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    return key != nullptr && X509_verify(certificate, key) == 1;
}

bool host_matches(X509* certificate, const std::string& host_name) {
    if (vorna::broker::is_ip_literal(host_name)) {
        return X509_check_ip_asc(certificate, host_name.c_str(), 0) == 1;
    }
    return X509_check_host(certificate, host_name.data(), host_name.size(), 0, nullptr) == 1;
}

CertValidationHandler CertValidatorHandler::handler() {
    return [this](bool preverified, X509_STORE_CTX* context, CertValidatorState& state) {
        return verify(preverified, context, state);
    };
}

// ---- Vorna broker protocol -------------------------------------------------------------

bool CertValidatorHandlerVbp::check_key_strength(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        transport_log(kLogInfo, kLogCodeFailure, "Certificate invalid: unable to extract key");
        return false;
    }
    int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA) {
        int bits = EVP_PKEY_get_size(key) * 8;
        if (bits <= 0) {
            transport_log(kLogInfo, kLogCodeFailure,
                          "Certificate invalid: Could not extract RSA key");
            return false;
        }
        if (bits < kMinRsaBits) {
            transport_log_text(kLogInfo, kLogCodeFailure,
                               "Certificate invalid: RSA key length=" + std::to_string(bits) +
                                   " < MIN " + std::to_string(kMinRsaBits));
            return false;
        }
        transport_log(kLogVerbose, 0, "Valid certificate RSA key length=%d", bits);
        return true;
    }
    if (type == EVP_PKEY_EC) {
        int degree = ec_degree(key);
        if (degree <= 0) {
            transport_log(kLogInfo, kLogCodeFailure,
                          "Certificate invalid: Could not extract EC key");
            return false;
        }
        if (degree < kMinEcBits) {
            transport_log_text(kLogInfo, kLogCodeFailure,
                               "Certificate invalid: EC key length=" + std::to_string(degree) +
                                   " < MIN " + std::to_string(kMinEcBits));
            return false;
        }
        transport_log_text(kLogVerbose, 0,
                           "Valid certificate EC key length=" + std::to_string(degree));
        return true;
    }
    transport_log(kLogInfo, kLogCodeFailure, "Unknown key type: %d", type);
    return false;
}

bool CertValidatorHandlerVbp::accept_chain_error(X509_STORE_CTX* context, int depth,
                                                 CertValidatorState& state) {
    const int error = X509_STORE_CTX_get_error(context);
    X509* cert = X509_STORE_CTX_get_current_cert(context);
    bool accepted = false;
    switch (error) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            if (depth == 0 && is_self_signed(cert)) {
                transport_log(kLogInfo, 0, "Self signed cert detected in single cert length chain");
                state.self_signed_single_chain = true;
                accepted = true;
            }
            break;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            if (depth != 0 && is_self_signed(cert)) {
                transport_log(kLogInfo, 0,
                              "Self signed cert detected in multiple cert length chain");
                accepted = true;
            }
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            if (!is_self_signed(cert)) {
                transport_log(kLogInfo, 0, "Unknown CA detected in chain");
                state.unknown_ca_seen = true;
                accepted = true;
            }
            break;
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            accepted = depth == 0 && !is_self_signed(cert) && state.unknown_ca_seen;
            break;
        default:
            break;
    }
    state.error_text = X509_verify_cert_error_string(error);
    return accepted;
}

bool CertValidatorHandlerVbp::verify(bool preverified, X509_STORE_CTX* context,
                                     CertValidatorState& state) {
    auto current = begin_verify("VBP", preverified, context, state);
    if (!current) {
        return true;
    }
    auto [cert, depth] = *current;
    transport_log_text(kLogDetail, 0,
                       "HttpsXmlClient::verify_server_vbp() validating '" +
                           tls::one_line_subject(cert) + "' (depth " + std::to_string(depth) + ")");

    bool hn = depth != 0 || host_matches(cert, state.host_name);
    hn = hn || state.self_signed_single_chain;
    const bool sys = system_check(preverified, cert, state);
    const bool kl = check_key_strength(cert);
    bool sscl = false;
    if (!sys && !preverified) {
        sscl = accept_chain_error(context, depth, state);
    }
    const bool trusted = hn && kl && (preverified || sys);
    if (trusted && state.platform_verifier) {
        state.platform_verifier->accept(cert);
    }

    if (sscl && kl) {
        lower_to_warnable(state);
    } else if (!trusted) {
        state.check_result = FAILED;
    }

    int32_t& slot = error_slot(state, depth);
    if (!preverified && !sys) {
        slot = map_tls_verify_error(X509_STORE_CTX_get_error(context));
    } else if (!hn) {
        state.error_text = kHostNameText;
        slot = CERT_ERROR_HOST_NAME_MISMATCH;
    } else if (!kl) {
        state.error_text = kKeyLengthText;
        slot = CERT_ERROR_KEY_TOO_SHORT;
    }

    transport_log(
        kLogInfo, 0,
        "verify_server_vbp result is %s, pre=%s sys=%s hn=%s kl=%s ocsp=%s sscl=%s error[%d]=%d",
        cert_check_result_name(state.check_result), yes_no(preverified), yes_no(sys), yes_no(hn),
        yes_no(kl), "TRUE", yes_no(state.self_signed_single_chain), depth, slot);
    return true;
}

// ---- ZAzezu View -----------------------------------------------------------------------

bool CertValidatorHandlerView::accept_chain_error(X509_STORE_CTX* context, int depth,
                                                  CertValidatorState& state) {
    const int error = X509_STORE_CTX_get_error(context);
    X509* cert = X509_STORE_CTX_get_current_cert(context);
    bool accepted = false;

    // A lone self-signed leaf: acceptable (and its name need not match) unless a date error
    // was met, and it marks the chain as a single self-signed one either way.
    auto accept_lone_self_signed = [&] {
        if (!state.date_invalid_seen) {
            accepted = true;
            state.host_name_ok = true;
        }
        state.self_signed_single_chain = true;
    };

    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return true;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            state.date_invalid_seen = true;
            accepted = !state.self_signed_single_chain;
            break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            if (depth == 0 && is_self_signed(cert)) {
                accept_lone_self_signed();
                transport_log(kLogInfo, 0, "Self signed cert detected in single cert length chain");
            }
            break;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            if (depth != 0 && is_self_signed(cert) && !state.date_invalid_seen) {
                transport_log(kLogInfo, 0,
                              "Self signed cert detected in multiple cert length chain");
                accepted = true;
            }
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            if (depth == 0 && is_self_signed(cert)) {
                accept_lone_self_signed();
            } else if (!is_self_signed(cert)) {
                transport_log(kLogInfo, 0, "Unknown CA detected in chain");
                if (!state.date_invalid_seen) {
                    accepted = true;
                    state.unknown_ca_seen = true;
                }
            }
            break;
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            if (depth == 0) {
                if (is_self_signed(cert)) {
                    accept_lone_self_signed();
                } else {
                    accepted = state.unknown_ca_seen && !state.date_invalid_seen;
                }
            }
            break;
        default:
            break;
    }
    state.error_text = X509_verify_cert_error_string(error);
    return accepted;
}

bool CertValidatorHandlerView::verify(bool preverified, X509_STORE_CTX* context,
                                      CertValidatorState& state) {
    auto current = begin_verify("ZAzezu View", preverified, context, state);
    if (!current) {
        return true;
    }
    auto [cert, depth] = *current;
    transport_log_text(
        kLogDetail, 0,
        "HttpsXmlClient::verify_server_view() validating '" + tls::one_line_subject(cert) + "'");

    state.host_name_ok = depth != 0 || host_matches(cert, state.host_name);
    const bool sys = system_check(preverified, cert, state);

    const bool kl = view_key_strong_enough(cert);

    bool sscl = false;
    if (!sys && !preverified) {
        sscl = accept_chain_error(context, depth, state);
    }
    if (state.self_signed_single_chain && (preverified || sys)) {
        state.host_name_ok = true;
    }
    if (preverified || sys) {
        if (!state.host_name_ok) {
            state.error_text = kHostNameText;
        } else if (!kl) {
            state.error_text = kKeyLengthText;
        }
    }
    const bool passed = state.host_name_ok && (preverified || sys);
    if (passed && state.platform_verifier) {
        state.platform_verifier->accept(cert);
    }

    const CertCheckResult old = state.check_result;
    if (passed && kl) {
        // unchanged
    } else if (sscl && kl) {
        lower_to_warnable(state);
    } else {
        state.check_result = FAILED;
    }

    // After an error at a certificate the library calls once more with "passed": the store
    // takes the verdict of the chain so far, which that last call does not undo.
    if (depth == 0 && state.host_certificate_store) {
        const bool chain_passed = state.check_result == PASSED || state.check_result == NOT_CHECKED;
        remember_host_certificate(*state.host_certificate_store, cert, passed, chain_passed, state);
    }

    int32_t& slot = error_slot(state, depth);
    if (state.check_result != PASSED && old == PASSED) {
        slot = map_tls_verify_error(X509_STORE_CTX_get_error(context));
    }

    transport_log(
        kLogInfo, 0,
        "verify_server_view result is %s, pre=%s sys=%s hn=%s kl=%s ocsp=%s sscl=%s error[%d]=%d",
        cert_check_result_name(state.check_result), yes_no(preverified), yes_no(sys),
        yes_no(state.host_name_ok), yes_no(kl), "TRUE", yes_no(state.self_signed_single_chain),
        depth, slot);
    return true;
}

}  // namespace broker_link::cert_validation
