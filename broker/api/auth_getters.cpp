// Getters of what the broker sent in its latest answers: authentication texts, domains, the
// dialog's fields and buttons, to-client variables, the broker's information and the
// message of the latest failure. They read whatever was stored, also before any request.
#include <string>

#include "broker/api/broker_session.h"
#include "broker/api/export_support.h"
#include "core/runtime/secure_wipe.h"

namespace vorna::broker {
namespace {

const client::cAUTH_RESULT& authOf(vorna_broker_handle_t handle) {
    return session_of(handle)->results().auth;
}

int32_t textOf(vorna_broker_handle_t handle, const std::string& (*pick)(const SessionResults&),
               char* buffer, uint32_t* length) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export(
        [&] { return broker_text_out(pick(session_of(handle)->results()), buffer, length); });
}

template <typename Container>
int32_t countOf(vorna_broker_handle_t handle, const Container& (*pick)(const SessionResults&),
                int32_t* count) {
    if (handle == nullptr || count == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *count = static_cast<int32_t>(pick(session_of(handle)->results()).size());
    return VORNA_BROKER_ERROR_NONE;
}

// Zero-fills the copy of a typed value before it goes.
struct WipedCopy {
    std::string text;
    ~WipedCopy() { quil_secure_wipe(text.data(), text.size()); }
};

}  // namespace
}  // namespace vorna::broker

using namespace vorna::broker;

int32_t vorna_broker_get_auth_dialog_prompt_text(vorna_broker_handle_t handle, char* buffer,
                                                 uint32_t* length) {
    return textOf(
        handle, [](const SessionResults& r) -> const std::string& { return r.auth.dialogPrompt; },
        buffer, length);
}

int32_t vorna_broker_get_auth_dialog_error_text(vorna_broker_handle_t handle, char* buffer,
                                                uint32_t* length) {
    return textOf(
        handle,
        [](const SessionResults& r) -> const std::string& { return r.auth.dialogErrorText; },
        buffer, length);
}

int32_t vorna_broker_get_disclaimer_text(vorna_broker_handle_t handle, char* buffer,
                                         uint32_t* length) {
    return textOf(
        handle, [](const SessionResults& r) -> const std::string& { return r.auth.disclaimerText; },
        buffer, length);
}

int32_t vorna_broker_get_oauth_url(vorna_broker_handle_t handle, char* buffer, uint32_t* length) {
    return textOf(
        handle, [](const SessionResults& r) -> const std::string& { return r.auth.oauthUrl; },
        buffer, length);
}

int32_t vorna_broker_get_oauth_client_id(vorna_broker_handle_t handle, char* buffer,
                                         uint32_t* length) {
    return textOf(
        handle, [](const SessionResults& r) -> const std::string& { return r.auth.oauthClientId; },
        buffer, length);
}

int32_t vorna_broker_get_broker_error_message(vorna_broker_handle_t handle, char* buffer,
                                              uint32_t* length) {
    return textOf(
        handle, [](const SessionResults& r) -> const std::string& { return r.lastErrorMessage; },
        buffer, length);
}

int32_t vorna_broker_get_num_auth_domains(vorna_broker_handle_t handle, int32_t* count) {
    return countOf(
        handle, +[](const SessionResults& r) -> const auto& { return r.auth.domains; }, count);
}

int32_t vorna_broker_get_auth_domain(vorna_broker_handle_t handle, uint32_t index, char* buffer,
                                     uint32_t* length) {
    if (handle == nullptr || index >= authOf(handle).domains.size()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export(
        [&] { return broker_text_out(authOf(handle).domains[index], buffer, length); });
}

int32_t vorna_broker_get_auth_dialog_get_num_fields(vorna_broker_handle_t handle, int32_t* count) {
    return countOf(
        handle, +[](const SessionResults& r) -> const auto& { return r.auth.dialogFields; }, count);
}

int32_t vorna_broker_get_auth_dialog_field(vorna_broker_handle_t handle, uint32_t index,
                                           int32_t* field_type, char* id, uint32_t* id_length,
                                           char* label, uint32_t* label_length, char* text,
                                           uint32_t* text_length, uint8_t* hidden,
                                           uint8_t* may_be_logged, int32_t* text_type) {
    if (handle == nullptr || index >= authOf(handle).dialogFields.size() || field_type == nullptr ||
        hidden == nullptr || may_be_logged == nullptr || text_type == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const client::cAUTH_DIALOG_FIELD& field = authOf(handle).dialogFields[index];
    *field_type = field.readOnly;
    *hidden = field.hidden ? 1 : 0;
    *may_be_logged = field.loggable ? 1 : 0;
    *text_type = field.textType;
    return guard_export([&] {
        const WipedCopy value{std::string(field.value.data(), field.value.size())};
        return broker_texts_out({{field.id, id, id_length},
                                 {field.label, label, label_length},
                                 {value.text, text, text_length}});
    });
}

int32_t vorna_broker_get_auth_dialog_get_num_buttons(vorna_broker_handle_t handle, int32_t* count) {
    return countOf(
        handle, +[](const SessionResults& r) -> const auto& { return r.auth.dialogButtons; },
        count);
}

int32_t vorna_broker_get_auth_dialog_button(vorna_broker_handle_t handle, uint32_t index, char* id,
                                            uint32_t* id_length, char* label,
                                            uint32_t* label_length, uint8_t* is_default) {
    if (handle == nullptr || index >= authOf(handle).dialogButtons.size() ||
        is_default == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const client::cAUTH_DIALOG_BUTTON& button = authOf(handle).dialogButtons[index];
    *is_default = button.isDefault ? 1 : 0;
    return guard_export([&] {
        return broker_texts_out({{button.id, id, id_length}, {button.label, label, label_length}});
    });
}

int32_t vorna_broker_get_num_auth_to_client_variables(vorna_broker_handle_t handle,
                                                      int32_t* count) {
    return countOf(
        handle, +[](const SessionResults& r) -> const auto& { return r.auth.toClientVariables; },
        count);
}

int32_t vorna_broker_get_auth_to_client_variable(vorna_broker_handle_t handle, uint32_t index,
                                                 char* name, uint32_t* name_length, char* value,
                                                 uint32_t* value_length) {
    if (handle == nullptr || index >= authOf(handle).toClientVariables.size()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export([&] {
        return broker_variable_out(authOf(handle).toClientVariables, index, name, name_length,
                                   value, value_length);
    });
}

int32_t vorna_broker_get_broker_info(vorna_broker_handle_t handle, char* name,
                                     uint32_t* name_length, char* version, uint32_t* version_length,
                                     char* platform, uint32_t* platform_length) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const SessionResults& results = session_of(handle)->results();
    if (!results.helloReceived) return VORNA_BROKER_ERROR_INVALID_STATE;
    return guard_export([&] {
        return broker_texts_out({{results.hello.productName, name, name_length},
                                 {results.hello.productVersion, version, version_length},
                                 {results.hello.platform, platform, platform_length}});
    });
}

int32_t vorna_broker_get_num_hello_broker_variables(vorna_broker_handle_t handle, int32_t* count) {
    return countOf(
        handle,
        +[](const SessionResults& r) -> const auto& { return r.hello.brokerToClientVariables; },
        count);
}

int32_t vorna_broker_get_hello_broker_variable(vorna_broker_handle_t handle, uint32_t index,
                                               char* name, uint32_t* name_length, char* value,
                                               uint32_t* value_length) {
    if (handle == nullptr || name_length == nullptr || value_length == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const VariableMap& variables = session_of(handle)->results().hello.brokerToClientVariables;
    if (index >= variables.size()) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        return broker_variable_out(variables, index, name, name_length, value, value_length);
    });
}
