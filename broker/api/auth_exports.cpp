// Authentication exports: the method the broker asks for, the credential answers, the two
// method switches, and the getters of what the broker sent.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/api/broker_session.h"
#include "broker/api/export_support.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/secure_string.h"
#include "broker/transport/smart_card_authenticator.h"

namespace vorna::broker {
namespace {

using client::AuthCallback;
using client::cAUTH_DIALOG_FIELD;
using client::cAUTH_RESULT;

// The public method of each client method 0 to 12.
constexpr std::array<int32_t, 13> kPublicMethod = {0, 1, 2, 7, 8, 9, 10, 12, 3, 4, 11, 5, 6};

AuthCallback storeAuth(BrokerSession& session) {
    return [&session](BrokerResult result, cAUTH_RESULT auth) {
        session.results().auth = std::move(auth);
        session.storeResult(std::move(result));
    };
}

// The request pattern with one authentication request; the answer replaces the stored
// authentication result.
int32_t authRequest(vorna_broker_handle_t handle,
                    const std::function<void(iBrokerLink&, AuthCallback)>& send) {
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        return converted(session.runRequest([&] { send(*session.client(), storeAuth(session)); }));
    });
}

bool anyNull(std::initializer_list<const void*> pointers) {
    for (const void* pointer : pointers) {
        if (pointer == nullptr) return true;
    }
    return false;
}

int32_t shareModeOf(int32_t requested) {
    return requested == 1 || requested == 3 ? requested : 2;
}

int32_t sendDialog(BrokerSession& session, const char* buttonId,
                   const vorna_broker_dialog_answer* answers, int32_t count) {
    const ErrorCode prepared = session.prepareRequest();
    if (prepared != BrokerResult::ERROR_CODE_NONE) return converted(prepared);
    std::vector<cAUTH_DIALOG_FIELD> fields;
    for (int32_t i = 0; i < count; ++i) {
        const std::string_view id = answers[i].id != nullptr ? answers[i].id : "";
        const auto& asked = session.results().auth.dialogFields;
        const auto field = std::find_if(asked.begin(), asked.end(),
                                        [&](const cAUTH_DIALOG_FIELD& f) { return f.id == id; });
        if (answers[i].id == nullptr || answers[i].value == nullptr || field == asked.end()) {
            session.client()->disconnect_from_broker();
            return VORNA_BROKER_ERROR_INVALID_PARAMS;
        }
        cAUTH_DIALOG_FIELD answer = *field;
        answer.clearValue();
        answer.value = SecureString(answers[i].value);
        fields.push_back(std::move(answer));
    }
    session.client()->send_dialog_authentication(buttonId, fields, storeAuth(session));
    const ErrorCode code = session.completeRequest();
    if (code == BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD) {
        session.forgetHello();
    }
    return converted(code);
}

// The card's certificate, read without a PIN: the card is opened, its certificate read and
// the card let go again before the protocol client opens it with the PIN. Nothing here asks
// the card to verify a PIN.
std::string cardCertificate(const BrokerSession& session, const char* reader, int32_t index,
                            int32_t shareMode) {
    const auto certificateIndex = static_cast<uint32_t>(index);
    const auto mode = static_cast<uint32_t>(shareMode);
    const std::unique_ptr<SmartCardAuthenticator> card =
        session.smartCardResourceManager() != nullptr
            ? std::make_unique<SmartCardAuthenticator>(*session.smartCardResourceManager(), reader,
                                                       certificateIndex, "", mode)
            : std::make_unique<SmartCardAuthenticator>(reader, certificateIndex, "", mode);
    return card->certificate();
}

int32_t sendSmartCard(BrokerSession& session, const char* reader, int32_t index, const char* pin,
                      const void* reserved, int32_t* attempts, int32_t requestedShareMode) {
    session.beginExport();
    if (session.ensureHello() != BrokerResult::ERROR_CODE_NONE) {
        return VORNA_BROKER_ERROR_INVALID_STATE;
    }
    const int32_t shareMode = shareModeOf(requestedShareMode);
    std::string certificate = cardCertificate(session, reader, index, shareMode);
    if (certificate.empty()) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Could not get certificate from the smart card");
        return VORNA_BROKER_ERROR_INVALID_STATE;
    }
    if (session.connect({std::move(certificate), ""}) != BrokerResult::ERROR_CODE_NONE) {
        return VORNA_BROKER_ERROR_INVALID_STATE;
    }
    // The client opens the card with the PIN as it sends: a cancel by now keeps the PIN back.
    if (const ErrorCode ended = session.endIfCancelled(); ended != BrokerResult::ERROR_CODE_NONE) {
        return converted(ended);
    }
    const ErrorCode immediate = session.client()->send_smart_card_authentication(
        reader, index, SecureString(pin), reserved != nullptr ? 1 : 0,
        session.results().auth.smartCardNonce, storeAuth(session), attempts, shareMode);
    if (immediate != BrokerResult::ERROR_CODE_NONE) {
        return converted(immediate);  // the connection stays open until the next export
    }
    return converted(session.completeRequest());
}

}  // namespace
}  // namespace vorna::broker

using namespace vorna::broker;

int32_t vorna_broker_get_auth_method(vorna_broker_handle_t handle, int32_t* method) {
    if (handle == nullptr || method == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *method = -1;
    const int32_t result = authRequest(handle, [](iBrokerLink& client, client::AuthCallback done) {
        client.get_authentication_configuration(std::move(done));
    });
    if (result != VORNA_BROKER_ERROR_NONE) return result;
    const int32_t stored = session_of(handle)->results().auth.method;
    if (stored < 0 || stored >= static_cast<int32_t>(kPublicMethod.size())) {
        // Answered without a method this interface can name: no method to offer the user.
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "The broker's answer names no known authentication method (%d)", stored);
        return VORNA_BROKER_ERROR_PROTOCOL_BAD_RESPONSE;
    }
    *method = kPublicMethod[static_cast<size_t>(stored)];
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_send_password(vorna_broker_handle_t handle, const char* user_name,
                                   const char* domain, const char* password) {
    if (anyNull({handle, user_name, domain, password})) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_password_authentication(user_name, password, domain, std::move(done));
    });
}

int32_t vorna_broker_send_new_password(vorna_broker_handle_t handle, const char* user_name,
                                       const char* domain, const char* old_password,
                                       const char* new_password, const char* new_password_again) {
    if (anyNull({handle, user_name, domain, old_password, new_password, new_password_again})) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_new_password(domain, user_name, old_password, new_password, new_password_again,
                                 std::move(done));
    });
}

int32_t vorna_broker_send_accept_disclaimer(vorna_broker_handle_t handle, int32_t accepted) {
    const auto flag = static_cast<uint8_t>(accepted & 0xFF);
    if (handle == nullptr || flag > 1) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_accept_disclaimer(flag == 1, std::move(done));
    });
}

int32_t vorna_broker_send_oauth_authentication(vorna_broker_handle_t handle, const char* token) {
    if (handle == nullptr || token == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        if (session.prepareRequest() != BrokerResult::ERROR_CODE_NONE) {
            return static_cast<int32_t>(VORNA_BROKER_ERROR_INVALID_STATE);
        }
        session.client()->send_oauth_authentication(SecureString(token), storeAuth(session));
        return converted(session.completeRequest());
    });
}

int32_t vorna_broker_send_auth_dialog(vorna_broker_handle_t handle, const char* button_id,
                                      const vorna_broker_dialog_answer* answers, int32_t count) {
    if (handle == nullptr || button_id == nullptr || answers == nullptr || count < 0) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export([&] { return sendDialog(*session_of(handle), button_id, answers, count); });
}

int32_t vorna_broker_send_securid_auth(vorna_broker_handle_t handle, const char* user_name,
                                       const char* passcode) {
    if (anyNull({handle, user_name, passcode})) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_securid_authentication(user_name, passcode, std::move(done));
    });
}

int32_t vorna_broker_send_securid_token(vorna_broker_handle_t handle, const char* token_code) {
    if (anyNull({handle, token_code})) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_securid_token_code(token_code, std::move(done));
    });
}

int32_t vorna_broker_send_securid_pinchange(vorna_broker_handle_t handle, const char* unused,
                                            const char* new_pin, const char* new_pin_again) {
    if (anyNull({handle, unused, new_pin, new_pin_again})) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_securid_pinchange(new_pin, new_pin_again, std::move(done));
    });
}

int32_t vorna_broker_send_securid_wait(vorna_broker_handle_t handle) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return authRequest(handle, [&](iBrokerLink& client, client::AuthCallback done) {
        client.send_securid_wait(std::move(done));
    });
}

int32_t vorna_broker_send_smart_card_authentication(vorna_broker_handle_t handle,
                                                    const char* reader, int32_t certificate_index,
                                                    const char* pin, const void* reserved,
                                                    int32_t* remaining_pin_attempts,
                                                    int32_t share_mode) {
    if (anyNull({handle, reader, pin})) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        return sendSmartCard(*session_of(handle), reader, certificate_index, pin, reserved,
                             remaining_pin_attempts, share_mode);
    });
}

// ---- switches ----

int32_t vorna_broker_enable_authentication_method(vorna_broker_handle_t handle, int32_t method,
                                                  int32_t enabled) {
    if (handle == nullptr || !session_of(handle)->hasProtocolClient()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    iBrokerLink& client = *session_of(handle)->client();
    const bool on = enabled != 0;
    if (method == VORNA_BROKER_AUTH_METHOD_OAUTH) {
        client.set_oauth_enabled(on);
    } else if (method == VORNA_BROKER_AUTH_METHOD_SMART_CARD) {
        client.set_smart_card_enabled(on);
    } else {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                      "The %s authentication method has been successfully %s.",
                      method == VORNA_BROKER_AUTH_METHOD_OAUTH ? "Oauth" : "Smartcard",
                      on ? "enabled" : "disabled");
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_is_authentication_method_enabled(vorna_broker_handle_t handle, int32_t method,
                                                      uint8_t* enabled) {
    if (handle == nullptr || enabled == nullptr || !session_of(handle)->hasProtocolClient()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const iBrokerLink& client = *session_of(handle)->client();
    if (method == 0 || method == -1) {
        *enabled = 0;
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    if (method == VORNA_BROKER_AUTH_METHOD_OAUTH) {
        *enabled = client.is_oauth_enabled() ? 1 : 0;
    } else if (method == VORNA_BROKER_AUTH_METHOD_SMART_CARD) {
        *enabled = client.is_smart_card_enabled() ? 1 : 0;
    } else {
        *enabled = 1;
    }
    return VORNA_BROKER_ERROR_NONE;
}

void vorna_broker_set_oauth(vorna_broker_handle_t handle, int32_t enabled) {
    if (handle != nullptr && session_of(handle)->hasProtocolClient()) {
        session_of(handle)->client()->set_oauth_enabled(enabled != 0);
    }
}
