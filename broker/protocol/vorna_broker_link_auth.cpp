// VornaBrokerLink: the authentication operations and their answers, and the password and
// smart-card answers that an allocation may ask for before it hands out a desktop.
#include <utility>

#include "broker/protocol/auth_requests.h"
#include "broker/protocol/authenticate_response.h"
#include "broker/protocol/general_requests.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/vorna_broker_link_internal.h"

namespace vorna::broker::client {
namespace {

using link_detail::kCredentialExchangeMs;
using link_detail::log_error;

std::string_view view(const SecureString& text) {
    return std::string_view(text.data(), text.size());
}

// PC/SC share modes: exclusive (1) and direct (3) stay, everything else is shared (2).
std::uint32_t share_mode(std::int32_t mode) {
    return mode == 1 || mode == 3 ? static_cast<std::uint32_t>(mode) : 2;
}

}  // namespace

// The rule that chose the hello answer's reader: a patch level of 2.1 still speaks the 2.1 forms.
bool VornaBrokerLink::uses_v22_form() const {
    return get_request_version().usesV22Forms();
}

bool VornaBrokerLink::refuse_without_broker_certificate(const char* logLine,
                                                        const AuthCallback& callback) const {
    // Without the broker's session certificate and our key no 2.2 credential can be sealed.
    if (!uses_v22_form() || (brokerCertificate_ != nullptr && credentialKeys_.has_value())) {
        return false;
    }
    log_error(logLine);
    callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE), cAUTH_RESULT());
    return true;
}

SealingKeys VornaBrokerLink::broker_sealing_keys(crypto::SecureBytes& key) const {
    key = credentialKeys_->get_key();
    return SealingKeys{std::span<const std::uint8_t>(key.data(), key.size()),
                       X509_get0_pubkey(brokerCertificate_.get())};
}

void VornaBrokerLink::send_authentication(const char* operation, const RequestMaker& make,
                                          AuthAnswerHandler handleAnswer, AuthCallback callback) {
    callback = track(std::move(callback), cAUTH_RESULT());
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cAUTH_RESULT());
    };
    ResponseHandler onResponse = [handleAnswer = std::move(handleAnswer),
                                  callback](const BrokerResponseDocument& document) {
        handleAnswer(document, callback);
    };
    send_request(operation, make, std::move(onResponse), std::move(onError), kCredentialExchangeMs);
}

VornaBrokerLink::AuthAnswerHandler VornaBrokerLink::authenticate_answer(
    std::string expectedMethod) {
    return [this, expectedMethod = std::move(expectedMethod)](
               const BrokerResponseDocument& document, const AuthCallback& callback) {
        handle_authentication_resp(document, expectedMethod, callback);
    };
}

void VornaBrokerLink::send_password_authentication(const SecureString& userName,
                                                   const SecureString& password,
                                                   const SecureString& domain,
                                                   AuthCallback callback) {
    if (refuse_without_broker_certificate(
            "Broker certificate has not been received (password auth)", callback)) {
        return;
    }
    send_authentication(
        "password authentication",
        [&]() -> std::unique_ptr<iVornaBrokerRequest> {
            if (!uses_v22_form()) {
                return std::make_unique<VornaBrokerPasswordAuthenticationRequestV21>(
                    get_request_version(), view(userName), view(password), view(domain));
            }
            crypto::SecureBytes key;
            return std::make_unique<VornaBrokerPasswordAuthenticationRequestV22>(
                get_request_version(), view(userName), view(password), view(domain),
                broker_sealing_keys(key));
        },
        authenticate_answer("password"), std::move(callback));
}

void VornaBrokerLink::send_dialog_authentication(const std::string& buttonId,
                                                 const std::vector<cAUTH_DIALOG_FIELD>& fields,
                                                 AuthCallback callback) {
    if (refuse_without_broker_certificate("Broker certificate has not been received (dialog auth)",
                                          callback)) {
        return;
    }
    send_authentication(
        "dialog authentication",
        [&]() -> std::unique_ptr<iVornaBrokerRequest> {
            std::vector<DialogFieldEntry> entries;
            entries.reserve(fields.size());
            for (const cAUTH_DIALOG_FIELD& field : fields) {
                entries.push_back(DialogFieldEntry{field.id, field.value, field.loggable});
            }
            if (!uses_v22_form()) {
                return std::make_unique<VornaBrokerDialogAuthenticationRequestV21>(
                    get_request_version(), buttonId, std::move(entries));
            }
            crypto::SecureBytes key;
            return std::make_unique<VornaBrokerDialogAuthenticationRequestV22>(
                get_request_version(), buttonId, std::move(entries), broker_sealing_keys(key));
        },
        authenticate_answer("dialog"), std::move(callback));
}

void VornaBrokerLink::send_oauth_authentication(const SecureString& token, AuthCallback callback) {
    // Both forms are answered with the method "oidc-id".
    send_authentication(
        "OAuth authentication",
        [&]() -> std::unique_ptr<iVornaBrokerRequest> {
            if (!uses_v22_form()) {
                return std::make_unique<VornaBrokerOAuthAuthenticationRequestV21>(
                    get_request_version(), view(token));
            }
            return std::make_unique<VornaBrokerOAuthAuthenticationRequestV22>(get_request_version(),
                                                                              view(token));
        },
        authenticate_answer("oidc-id"), std::move(callback));
}

BrokerResult::eERROR_CODE VornaBrokerLink::send_smart_card_authentication(
    const std::string& cardReader, std::int32_t certificateIndex, const SecureString& pin,
    std::int32_t option, const std::string& nonce, AuthCallback callback,
    std::int32_t* remainingPinAttempts, std::int32_t shareMode) {
    if (option != 0) {
        return BrokerResult::ERROR_CODE_INVALID_PARAMS;
    }
    if (const BrokerResult::eERROR_CODE opened =
            open_smart_card(cardReader, certificateIndex, pin, shareMode, remainingPinAttempts);
        opened != BrokerResult::ERROR_CODE_NONE) {
        return opened;
    }
    std::optional<std::string> signedNonce;
    if (!nonce.empty()) {
        signedNonce = smartCard_->sign_nonce(nonce);  // empty when the card could not sign
    }
    // The card calls block; a cancel made meanwhile reached no request of the transport, so it
    // ends the log-on here, before the PIN is sent.
    if (cancel_requested()) {
        smartCard_.reset();
        return BrokerResult::ERROR_CODE_CANCELLED;
    }
    if (refuse_without_broker_certificate(
            "Broker certificate has not been received (smart card auth)", callback)) {
        return BrokerResult::ERROR_CODE_INVALID_STATE;
    }
    send_authentication(
        "smart-card authentication",
        [&]() -> std::unique_ptr<iVornaBrokerRequest> {
            SmartCardLogon logon{smartCard_->certificate(), cardReader, smartCard_->atr(),
                                 view(pin), std::nullopt};
            if (signedNonce) {
                logon.signedNonce = *signedNonce;
            }
            if (!uses_v22_form()) {
                return std::make_unique<VornaBrokerSmartCardAuthenticationRequestV21>(
                    get_request_version(), logon);
            }
            crypto::SecureBytes key;
            return std::make_unique<VornaBrokerSmartCardAuthenticationRequestV22>(
                get_request_version(), logon, broker_sealing_keys(key));
        },
        authenticate_answer("smart-card"), std::move(callback));
    return BrokerResult::ERROR_CODE_NONE;
}

BrokerResult::eERROR_CODE VornaBrokerLink::open_smart_card(const std::string& cardReader,
                                                           std::int32_t certificateIndex,
                                                           const SecureString& pin,
                                                           std::int32_t shareMode,
                                                           std::int32_t* remainingPinAttempts) {
    try {
        smartCard_.reset();  // the old card is let go before the new one is opened
        smartCard_ =
            make_smart_card_authenticator(cardReader, static_cast<std::uint32_t>(certificateIndex),
                                          view(pin), share_mode(shareMode));
        if (smartCard_->certificate().empty()) {
            smartCard_.reset();
            return BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED;
        }
        if (!smartCard_->is_connected()) {
            if (remainingPinAttempts != nullptr) {
                *remainingPinAttempts = static_cast<std::int32_t>(smartCard_->pin_counter());
            }
            smartCard_.reset();
            return BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED;
        }
    } catch (const std::exception& error) {
        log_error(std::string("Failed to open the smart card: ") + error.what());
        smartCard_.reset();
        return link_detail::code_for_exception(error);
    }
    return BrokerResult::ERROR_CODE_NONE;
}

std::unique_ptr<SmartCardAuthenticator> VornaBrokerLink::make_smart_card_authenticator(
    std::string_view reader, std::uint32_t certificateIndex, std::string_view pin,
    std::uint32_t shareMode) const {
    if (smartCardResourceManager_ != nullptr) {
        return std::make_unique<SmartCardAuthenticator>(*smartCardResourceManager_, reader,
                                                        certificateIndex, pin, shareMode);
    }
    return std::make_unique<SmartCardAuthenticator>(reader, certificateIndex, pin, shareMode);
}

void VornaBrokerLink::not_implemented(AuthCallback callback) {
    // This protocol has no SecurID log-on; the answer comes with the next run of the loop.
    transport_->enqueue([callback = std::move(callback)] {
        callback(BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED), cAUTH_RESULT());
    });
}

void VornaBrokerLink::send_securid_authentication(const SecureString&, const SecureString&,
                                                  AuthCallback callback) {
    not_implemented(std::move(callback));
}

void VornaBrokerLink::send_securid_token_code(const SecureString&, AuthCallback callback) {
    not_implemented(std::move(callback));
}

void VornaBrokerLink::send_securid_pinchange(const SecureString&, const SecureString&,
                                             AuthCallback callback) {
    not_implemented(std::move(callback));
}

void VornaBrokerLink::send_securid_wait(AuthCallback callback) {
    not_implemented(std::move(callback));
}

void VornaBrokerLink::send_accept_disclaimer(bool accepted, AuthCallback callback) {
    send_authentication(
        "disclaimer answer",
        [&] {
            return std::make_unique<VornaBrokerDisclaimerAuthenticationRequest>(
                get_request_version(), accepted);
        },
        authenticate_answer("disclaimer"), std::move(callback));
}

void VornaBrokerLink::send_new_password(const SecureString& domain, const SecureString& userName,
                                        const SecureString& oldPassword,
                                        const SecureString& newPassword,
                                        const SecureString& /*newPasswordAgain*/,
                                        AuthCallback callback) {
    if (refuse_without_broker_certificate("Broker certificate has not been received (new password)",
                                          callback)) {
        return;
    }
    send_authentication(
        "new password",
        [&]() -> std::unique_ptr<iVornaBrokerRequest> {
            const PasswordChange change{view(userName), view(oldPassword), view(newPassword),
                                        view(domain)};
            if (!uses_v22_form()) {
                return std::make_unique<VornaBrokerNewPasswordRequestV21>(get_request_version(),
                                                                          change);
            }
            crypto::SecureBytes key;
            return std::make_unique<VornaBrokerNewPasswordRequestV22>(get_request_version(), change,
                                                                      broker_sealing_keys(key));
        },
        [this](const BrokerResponseDocument& document, const AuthCallback& tracked) {
            handle_update_password_resp(document, tracked);
        },
        std::move(callback));
}

// ---- answers ----------------------------------------------------------------------------

void VornaBrokerLink::handle_authentication_resp(const BrokerResponseDocument& document,
                                                 const std::string& expectedMethod,
                                                 const AuthCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_authentication_resp", __LINE__);
    }
    take_auth_answer(parse_authenticate_response(document.root(), expectedMethod), callback,
                     [this](const iVornaBrokerResponse& answer) -> std::optional<AuthOutcome> {
                         const auto* authenticate =
                             dynamic_cast<const VornaBrokerAuthenticateResponse*>(&answer);
                         if (authenticate == nullptr) {
                             log_error("Failed to cast response to authenticate response");
                             return std::nullopt;
                         }
                         return authenticate->to_auth_result(oauthEnabled_);
                     });
}

void VornaBrokerLink::handle_update_password_resp(const BrokerResponseDocument& document,
                                                  const AuthCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_update_password_resp", __LINE__);
    }
    take_auth_answer(parse_broker_response(document.root()), callback,
                     [this](const iVornaBrokerResponse& answer) -> std::optional<AuthOutcome> {
                         const auto* update =
                             dynamic_cast<const VornaBrokerUpdatePasswordResponse*>(&answer);
                         if (update == nullptr) {
                             log_error("Failed to cast response to update password response");
                             return std::nullopt;
                         }
                         return update->to_auth_result(oauthEnabled_);
                     });
}

void VornaBrokerLink::take_auth_answer(
    const BrokerResponseResult& answer, const AuthCallback& callback,
    const std::function<std::optional<AuthOutcome>(const iVornaBrokerResponse&)>& convert) {
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cAUTH_RESULT());
    };
    std::optional<AuthOutcome> outcome;
    if (!take_answer(answer, onError,
                     [&](const iVornaBrokerResponse& response) { outcome = convert(response); })) {
        return;  // already reported
    }
    if (!outcome) {
        callback(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE), cAUTH_RESULT());
        return;  // the last outcome stays
    }
    std::tie(lastAuthResult_, lastAuth_) = std::move(*outcome);
    callback(lastAuthResult_, lastAuth_);
}

// ---- allocation continuations -----------------------------------------------------------

void VornaBrokerLink::send_alloc_pending_password(const SecureString& userName,
                                                  const SecureString& password,
                                                  const SecureString& domain,
                                                  ConnectionCallback callback) {
    const bool v22 = get_request_version() >= kVersion22;
    auto refuse = [&](const char* line) {
        log_error(line);
        callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE),
                 cDESKTOP_CONNECTION_RESULT());
    };
    if (v22 && resourceAccepts22Credentials_ && agentCertificate_ == nullptr) {
        refuse(
            "Agent certificate has not been received prior to (allocate resource password auth)");
        return;
    }
    if (uses_v22_form() && !credentialKeys_) {
        // The key comes with a 2.2 hello; without one nothing may be sealed under a made-up key.
        refuse("Credential key has not been made prior to (allocate resource password auth)");
        return;
    }
    send_allocation_continuation(
        "allocation password answer",
        [&]() -> std::unique_ptr<iAuthenticationSessionResponse> {
            if (!uses_v22_form()) {
                return std::make_unique<PasswordAuthenticationSessionResponseV21>(
                    view(userName), view(password), view(domain));
            }
            const crypto::SecureBytes key = credentialKeys_->get_key();
            EVP_PKEY* agentKey =
                agentCertificate_ ? X509_get0_pubkey(agentCertificate_.get()) : nullptr;
            return std::make_unique<PasswordAuthenticationSessionResponseV22>(
                view(userName), view(password), view(domain),
                std::span<const std::uint8_t>(key.data(), key.size()), agentKey,
                resourceAccepts22Credentials_);
        },
        std::move(callback));
}

void VornaBrokerLink::send_alloc_pending_smart_card_apdu(const std::string& apduId,
                                                         const SecureString& cardAnswer,
                                                         ConnectionCallback callback) {
    send_smart_card_apdu_step(apduId, cardAnswer,
                              track(std::move(callback), cDESKTOP_CONNECTION_RESULT()));
}

void VornaBrokerLink::send_alloc_pending_smart_card_nonce(const std::string& signedNonce,
                                                          ConnectionCallback callback) {
    send_smart_card_nonce_step(signedNonce,
                               track(std::move(callback), cDESKTOP_CONNECTION_RESULT()));
}

void VornaBrokerLink::send_smart_card_apdu_step(const std::string& apduId,
                                                const SecureString& cardAnswer,
                                                const ConnectionCallback& tracked) {
    post_allocation_step(
        "allocation smart-card answer",
        [&] {
            return std::make_unique<SmartCardAPDUAuthenticationSessionResponse>(apduId,
                                                                                view(cardAnswer));
        },
        tracked);
}

void VornaBrokerLink::send_smart_card_nonce_step(const std::string& signedNonce,
                                                 const ConnectionCallback& tracked) {
    post_allocation_step(
        "allocation smart-card nonce",
        [&] { return std::make_unique<SmartCardNonceAuthenticationSessionResponse>(signedNonce); },
        tracked);
}

void VornaBrokerLink::send_allocation_continuation(const char* operation,
                                                   const SessionAnswerMaker& makeAnswer,
                                                   ConnectionCallback callback) {
    post_allocation_step(operation, makeAnswer,
                         track(std::move(callback), cDESKTOP_CONNECTION_RESULT()));
}

void VornaBrokerLink::post_allocation_step(const char* operation,
                                           const SessionAnswerMaker& makeAnswer,
                                           const ConnectionCallback& callback) {
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
    };
    ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
        handle_allocate_resource_resp(document, callback);
    };
    send_request(
        operation,
        [&] {
            return std::make_unique<VornaBrokerAllocateResourceRequest>(
                get_request_version(),
                AllocateClientInfo{keptTarget_.protocol, timeZone_, localIpAddress_, macAddress_},
                makeAnswer());
        },
        std::move(onResponse), std::move(onError), kCredentialExchangeMs);
}

}  // namespace vorna::broker::client
