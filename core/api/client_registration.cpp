// The exports through which the application registers its callbacks, and the keyboard key
// sender. Before vorna_client_init (and after vorna_client_exit) there is no client object to
// keep a callback in: the registrations then do nothing.
#include "core/api/manager_services.h"
#include "core/api/sdk_client.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

namespace {

using vorna::api::ClientCallbacks;
using vorna::api::ConnectionRegistration;
using vorna::api::globalClient;

ClientCallbacks* callbacks() {
    vorna::api::SdkVornaClient* client = globalClient();
    return client != nullptr ? &client->callbacks : nullptr;
}

void onApiStatistics(const quil_mgmt_vorna_data_api_stats* statistics, void*) {
    if (ClientCallbacks* registry = callbacks(); registry != nullptr && statistics != nullptr) {
        vorna::api::onApiStatistics(*registry, *statistics);
    }
}

int32_t onKeyboardActive(uint32_t kind, void* userData, const void* data) {
    ClientCallbacks* registry = callbacks();
    if (registry == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna::api::onKeyboardActive(*registry, kind, userData,
                                        static_cast<const uint8_t*>(data));
}

int32_t onKeyboardState(uint32_t kind, void* userData, const void* data) {
    ClientCallbacks* registry = callbacks();
    if (registry == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna::api::onKeyboardState(*registry, kind, userData,
                                       static_cast<const quil_kmp_keyboard_state_event*>(data));
}

// Bit 6 of the capability word: the peer takes the additional keyboard flags.
constexpr uint32_t kCapExtendedKeyFlags = 1u << 6;
constexpr uint16_t kBasicKeyFlags = 0x3;

}  // namespace

using vorna::runtime::guardExport;

void vorna_client_connection_callback_register(vorna_client_connection_callback callback,
                                               void* user_data) {
    guardExport(__func__, [&] {
        if (ClientCallbacks* registry = callbacks()) {
            registry->connection.update([&](ConnectionRegistration& connection) {
                connection.legacy = callback;
                connection.userData = user_data;
            });
        }
    });
}

void vorna_client_connection_state_callback_register(
    vorna_client_connection_state_callback callback, void* user_data) {
    guardExport(__func__, [&] {
        if (ClientCallbacks* registry = callbacks()) {
            registry->connection.update([&](ConnectionRegistration& connection) {
                connection.callback = callback;
                connection.userData = user_data;
            });
        }
    });
}

void vorna_client_standby_mode_callback_register(vorna_client_standby_callback callback,
                                                 void* user_data) {
    guardExport(__func__, [&] {
        if (ClientCallbacks* registry = callbacks()) {
            registry->standby.store({callback, user_data});
        }
    });
}

void vorna_client_cursor_callback_register(vorna_client_cursor_callback callback, void* user_data) {
    guardExport(__func__, [&] {
        if (ClientCallbacks* registry = callbacks()) {
            registry->cursor.store({callback, user_data});
        }
    });
}

int32_t vorna_client_performance_callback_register(vorna_client_performance_callback callback,
                                                   void* user_data) {
    return guardExport(__func__, [&]() -> int32_t {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return QUIL_ERR_NOT_INIT;
        registry->performance.store({callback, user_data});
        return quil_mgmt_vorna_data_register_api_statistics_cback(onApiStatistics, nullptr);
    });
}

int32_t vorna_client_usb_device_callback_register(vorna_client_usb_device_callback callback,
                                                  void* user_data) {
    return guardExport(__func__, [&]() -> int32_t {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return QUIL_ERR_NOT_INIT;
        registry->usbDevice.store({callback, user_data});
        return QUIL_OK;
    });
}

int32_t vorna_client_collaboration_info_callback_register(
    vorna_client_collaboration_info_callback callback, void* user_data) {
    return guardExport(__func__, [&]() -> int32_t {
        vorna::api::SdkVornaClient* client = globalClient();
        // vorna_client_exit takes the management system away before the client object, at any
        // moment for a callback that calls in meanwhile: it is read once.
        vorna::api::MgmtSys* mgmt = client != nullptr ? client->mgmtSys() : nullptr;
        if (mgmt == nullptr) return QUIL_ERR_NOT_INIT;
        vorna::api::CollaborationInfoCallback wrapped;
        if (callback != nullptr) {
            wrapped = [callback, user_data](bool first, bool second, uint32_t value) {
                callback(first, second, value, user_data);
            };
        }
        mgmt->setCollaborationInfoCallback(std::move(wrapped));
        return QUIL_OK;
    });
}

// The keyboard/mouse manager refuses these two while its session channel is open (-503): the
// new callback is then already in its slot, and the refusal is returned to the caller.
int32_t vorna_client_keyboard_active_callback_register(
    vorna_client_keyboard_active_callback callback, void* user_data) {
    return guardExport(__func__, [&]() -> int32_t {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return QUIL_ERR_NOT_INIT;
        registry->keyboardActive.exchange(callback);
        return quil_mgmt_kmp_register_callback(QUIL_MGMT_KMP_CB_KEYBOARD_ACTIVE, onKeyboardActive,
                                               user_data);
    });
}

int32_t vorna_client_keyboard_state_callback_register(vorna_client_keyboard_state_callback callback,
                                                      void* user_data) {
    return guardExport(__func__, [&]() -> int32_t {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return QUIL_ERR_NOT_INIT;
        registry->keyboardState.exchange(callback);
        return quil_mgmt_kmp_register_callback(QUIL_MGMT_KMP_CB_KEYBOARD_STATE, onKeyboardState,
                                               user_data);
    });
}

int32_t vorna_client_keyboard_key_send(int32_t scan_code, uint32_t flags) {
    return guardExport(__func__, [&]() -> int32_t {
        quil_kmp_kbd_event event{scan_code, static_cast<uint16_t>(flags & 0xFFu)};
        uint32_t caps = 0;
        if (get_negotiated_caps(&caps) != QUIL_OK || (caps & kCapExtendedKeyFlags) == 0)
            event.flags &= kBasicKeyFlags;
        return send_kbd(1, &event);
    });
}

namespace {

// The audio manager takes a pair only when both halves are there.
template <typename Callback>
void registerAudioPair(vorna::api::Registered<vorna::api::Registration<Callback>>& slot,
                       Callback callback, void* userData, const char* registered,
                       const char* refused) {
    if (callback == nullptr || userData == nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_HDA, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR,
                                "%s", refused);
        return;
    }
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_HDA, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s",
                            registered);
    slot.store({callback, userData});
}

}  // namespace

void vorna_client_user_msg_callback_register(vorna_client_user_msg_callback callback,
                                             void* user_data) {
    guardExport(__func__, [&] {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return;
        registerAudioPair(
            registry->userMessage, callback, user_data,
            "Audio device event for UI callback registered.",
            "Audio device event for UI callback registration failed. Callback function "
            "or user argument is NULL.");
    });
}

void vorna_client_audio_device_callback_register(vorna_client_audio_device_callback callback,
                                                 void* user_data) {
    guardExport(__func__, [&] {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return;
        registerAudioPair(
            registry->audioDevice, callback, user_data, "Audio device update callback registered.",
            "Audio device update callback registration failed. Callback function or user "
            "argument is NULL.");
    });
}

void vorna_client_audio_default_input_device_callback_register(
    vorna_client_audio_default_device_callback callback, void* user_data) {
    guardExport(__func__, [&] {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return;
        registerAudioPair(registry->audioDefaultInput, callback, user_data,
                          "Default input audio device callback registration not implemented.",
                          "Default input audio device callback registration failed.");
    });
}

void vorna_client_audio_default_output_device_callback_register(
    vorna_client_audio_default_device_callback callback, void* user_data) {
    guardExport(__func__, [&] {
        ClientCallbacks* registry = callbacks();
        if (registry == nullptr) return;
        registerAudioPair(registry->audioDefaultOutput, callback, user_data,
                          "Default output audio device callback registration not implemented.",
                          "Default output audio device callback registration failed.");
    });
}
