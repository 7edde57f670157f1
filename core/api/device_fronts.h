// USB, audio and smart-card fronts: each export checks and converts its arguments, forwards
// to its manager and converts the result back.
#pragma once

#include <cstdint>

#include "core/api/front_managers.h"
#include "core/runtime/vorna_export.h"

struct vorna_client_usb_id_pair {
    uint16_t vendor_id;
    uint16_t product_id;
};
static_assert(sizeof(vorna_client_usb_id_pair) == 4);

inline constexpr uint32_t kVornaClientUsbAutoForwardRules = 20;

// ---- USB -----------------------------------------------------------------------------------

VORNA_EXPORT void vorna_client_usb_enable(int32_t enable);
VORNA_EXPORT int32_t vorna_client_usb_is_available();
VORNA_EXPORT int32_t vorna_client_usb_protocol_is_activated();
VORNA_EXPORT int32_t vorna_client_usb_device_claim(uint32_t handle);
VORNA_EXPORT int32_t vorna_client_usb_device_release(uint32_t handle);
// At most 20 rules are kept; a null id array with a non-zero count is -500 and changes nothing.
VORNA_EXPORT int32_t vorna_client_usb_configuration(int32_t auto_forward,
                                                    const uint16_t* vendor_ids,
                                                    const uint16_t* product_ids, uint32_t count);
// (null, 0) clears the list; (null, n > 0) is -500 and changes nothing.
VORNA_EXPORT int32_t vorna_client_usb_set_blacklist(const vorna_client_usb_id_pair* pairs,
                                                    uint32_t count);
VORNA_EXPORT int32_t vorna_client_usb_set_local_termination_blacklist(
    const vorna_client_usb_id_pair* pairs, uint32_t count);
VORNA_EXPORT void vorna_client_usb_set_show_hid(int32_t show);
VORNA_EXPORT uint32_t vorna_client_usb_get_show_hid();
VORNA_EXPORT void vorna_client_usb_autofwd_smartcard(bool enable);

// ---- audio ---------------------------------------------------------------------------------

VORNA_EXPORT int32_t vorna_client_audio_enable_device(int32_t index);
VORNA_EXPORT int32_t vorna_client_audio_disable_device(int32_t index);
// list: 2048 bytes of 32-byte entries; returned as given.
VORNA_EXPORT uint8_t* vorna_client_audio_get_enabled_device_list(uint8_t* list);
VORNA_EXPORT void vorna_client_audio_set_initial_device_list(const uint8_t* list);
VORNA_EXPORT bool vorna_client_audio_is_av_lock_available();
VORNA_EXPORT uint8_t vorna_client_audio_max_number_input_devices();
VORNA_EXPORT uint8_t vorna_client_audio_max_number_output_devices();
VORNA_EXPORT uint64_t vorna_client_audio_timestamp_get();

// ---- smart card ----------------------------------------------------------------------------

// Results are the smart-card API's codes; a null context or card handle is an invalid parameter.
enum : uint32_t {
    VORNA_SCARD_S_SUCCESS = 0,
    VORNA_SCARD_E_INVALID_PARAMETER = 0x80100004,
};

typedef struct vorna_client_scard_context* vorna_client_scard_context_handle;
typedef struct vorna_client_scard_card* vorna_client_scard_card_handle;

VORNA_EXPORT uint32_t
vorna_client_scard_establish_context(uint32_t scope, vorna_client_scard_context_handle* context);
// Frees the handle whatever the result.
VORNA_EXPORT uint32_t vorna_client_scard_release_context(vorna_client_scard_context_handle context);
VORNA_EXPORT uint32_t
vorna_client_scard_is_valid_context(vorna_client_scard_context_handle context);
VORNA_EXPORT uint32_t vorna_client_scard_cancel(vorna_client_scard_context_handle context);
VORNA_EXPORT uint32_t vorna_client_scard_list_readers(vorna_client_scard_context_handle context,
                                                      char* readers, uint32_t* length);
VORNA_EXPORT uint32_t vorna_client_scard_get_status_change(
    vorna_client_scard_context_handle context, uint32_t timeout_ms,
    vorna::api::vorna_client_scard_reader_state* states, uint32_t count);
// flag: 0 or 1.
VORNA_EXPORT uint32_t vorna_client_scard_connect(vorna_client_scard_context_handle context,
                                                 const char* reader, uint32_t share_mode,
                                                 uint32_t protocols,
                                                 vorna_client_scard_card_handle* card,
                                                 uint32_t* active_protocol, uint32_t flag);
VORNA_EXPORT uint32_t vorna_client_scard_reconnect(vorna_client_scard_card_handle card,
                                                   uint32_t share_mode, uint32_t protocols,
                                                   uint32_t initialization,
                                                   uint32_t* active_protocol, uint32_t flag);
// Frees the handle whatever the manager's result.
VORNA_EXPORT uint32_t vorna_client_scard_disconnect(vorna_client_scard_card_handle card,
                                                    uint32_t disposition, uint32_t flag);
VORNA_EXPORT uint32_t vorna_client_scard_status(vorna_client_scard_card_handle card, char* reader,
                                                uint32_t* reader_length, uint32_t* state,
                                                uint32_t* protocol, uint8_t* atr,
                                                uint32_t* atr_length);
VORNA_EXPORT uint32_t
vorna_client_scard_csp_get_certificate_count(vorna_client_scard_card_handle card, uint32_t* count);
// A null buffer, length, extra (the key size) or kind is an invalid parameter.
VORNA_EXPORT uint32_t vorna_client_scard_csp_get_certificate(vorna_client_scard_card_handle card,
                                                             uint32_t index, uint8_t* buffer,
                                                             uint32_t* length, void* extra,
                                                             uint32_t* kind);
VORNA_EXPORT uint32_t vorna_client_scard_csp_verify(vorna_client_scard_card_handle card,
                                                    uint32_t pin_kind, const uint8_t* pin,
                                                    uint32_t pin_length, uint32_t* state,
                                                    void* extra1, void* extra2);
// An algorithm above 7 or a null data, out or out_length is an invalid parameter.
VORNA_EXPORT uint32_t vorna_client_scard_csp_sign_data(vorna_client_scard_card_handle card,
                                                       uint32_t a, uint32_t b, uint32_t algorithm,
                                                       const uint8_t* data, uint32_t length,
                                                       uint8_t* out, uint32_t* out_length);

namespace vorna::api {

// The resource manager's own numbering to the smart-card API's; other values unchanged.
uint32_t convertIccResult(const IccResult& result);

}  // namespace vorna::api
