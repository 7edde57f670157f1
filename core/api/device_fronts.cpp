// USB, audio and smart-card fronts over their managers.
#include "core/api/device_fronts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

struct vorna_client_scard_context {
    uint64_t value;
};

struct vorna_client_scard_card {
    uint64_t card;
    uint32_t value;
};
static_assert(sizeof(vorna_client_scard_card) == 16);

namespace vorna::api {
namespace {

constexpr uint32_t kInvalidEnum = 0xFFFFFFFFu;
constexpr uint32_t kLastSignAlgorithm = 7;

// Values of an enumeration outside its listed range are passed on as all bits set.
uint32_t listed(uint32_t value, uint32_t first, uint32_t last) {
    return value >= first && value <= last ? value : kInvalidEnum;
}

// The flag of connect, reconnect and disconnect is 0 or 1; the manager takes nothing else.
bool validFlag(uint32_t flag) {
    return flag <= 1;
}

IccCard cardOf(vorna_client_scard_card_handle card) {
    return {card->card, card->value};
}

std::vector<UsbIdPair> pairsFrom(const vorna_client_usb_id_pair* pairs, uint32_t count) {
    std::vector<UsbIdPair> list(count);
    for (uint32_t i = 0; i < count; ++i) list[i] = {pairs[i].vendor_id, pairs[i].product_id};
    return list;
}

}  // namespace

uint32_t convertIccResult(const IccResult& result) {
    if (!result.own) return result.code;
    switch (result.code) {
        case 0x80100051:
            return 0x80100065;
        case 0x80100065:
            return 0x80100066;
        case 0x80100066:
            return 0x80100067;
        case 0x80100067:
            return 0x80100068;
        case 0x80100068:
            return 0x80100069;
        case 0x80100069:
            return 0x8010006A;
        default:
            return result.code;
    }
}

}  // namespace vorna::api

using namespace vorna::api;

// ---- USB
// -----------------------------------------------------------------------------------------

void vorna_client_usb_enable(int32_t enable) {
    vorna::runtime::guardExport(__func__, [&] { usbManager().setEnabled(enable != 0); });
}

int32_t vorna_client_usb_is_available() {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return usbManager().isAvailable() ? 1 : 0; });
}

int32_t vorna_client_usb_protocol_is_activated() {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return usbManager().protocolIsActivated() ? 1 : 0; });
}

int32_t vorna_client_usb_device_claim(uint32_t handle) {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return usbManager().claimDevice(handle); });
}

int32_t vorna_client_usb_device_release(uint32_t handle) {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return usbManager().releaseDevice(handle); });
}

int32_t vorna_client_usb_configuration(int32_t auto_forward, const uint16_t* vendor_ids,
                                       const uint16_t* product_ids, uint32_t count) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if ((vendor_ids == nullptr || product_ids == nullptr) && count != 0)
            return QUIL_ERR_FAILURE;
        std::vector<UsbIdPair> rules(std::min(count, kVornaClientUsbAutoForwardRules));
        for (size_t i = 0; i < rules.size(); ++i) rules[i] = {vendor_ids[i], product_ids[i]};
        usbManager().setAutoForward(auto_forward != 0, rules);
        return QUIL_OK;
    });
}

int32_t vorna_client_usb_set_blacklist(const vorna_client_usb_id_pair* pairs, uint32_t count) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (pairs == nullptr && count != 0) return QUIL_ERR_FAILURE;
        usbManager().setBlacklist(pairsFrom(pairs, pairs == nullptr ? 0 : count));
        return QUIL_OK;
    });
}

int32_t vorna_client_usb_set_local_termination_blacklist(const vorna_client_usb_id_pair* pairs,
                                                         uint32_t count) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (pairs == nullptr && count != 0) return QUIL_ERR_FAILURE;
        usbManager().setLocalTerminationBlacklist(pairsFrom(pairs, pairs == nullptr ? 0 : count));
        return QUIL_OK;
    });
}

void vorna_client_usb_set_show_hid(int32_t show) {
    vorna::runtime::guardExport(__func__,
                                [&] { usbManager().setShowHid(static_cast<uint8_t>(show)); });
}

uint32_t vorna_client_usb_get_show_hid() {
    return vorna::runtime::guardExport(__func__, uint32_t{0},
                                       [&]() -> uint32_t { return usbManager().showHid(); });
}

void vorna_client_usb_autofwd_smartcard(bool enable) {
    vorna::runtime::guardExport(__func__, [&] { usbManager().setAutoForwardSmartCard(enable); });
}

// ---- audio
// ---------------------------------------------------------------------------------------

int32_t vorna_client_audio_enable_device(int32_t index) {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return audioManager().enableDevice(index); });
}

int32_t vorna_client_audio_disable_device(int32_t index) {
    return vorna::runtime::guardExport(
        __func__, [&]() -> int32_t { return audioManager().disableDevice(index); });
}

uint8_t* vorna_client_audio_get_enabled_device_list(uint8_t* list) {
    return vorna::runtime::guardExport(__func__, list, [&]() -> uint8_t* {
        if (list != nullptr) (void)audioManager().enabledDeviceList(list);
        return list;
    });
}

void vorna_client_audio_set_initial_device_list(const uint8_t* list) {
    vorna::runtime::guardExport(__func__, [&] {
        if (list == nullptr) return;
        std::array<uint8_t, kAudioDeviceListBytes> copy{};
        std::memcpy(copy.data(), list, copy.size());
        audioManager().setInitialDeviceList(copy);
    });
}

bool vorna_client_audio_is_av_lock_available() {
    return vorna::runtime::guardExport(
        __func__, false, [&]() -> bool { return audioManager().isAvLockAvailable(); });
}

uint8_t vorna_client_audio_max_number_input_devices() {
    return vorna::runtime::guardExport(
        __func__, uint8_t{0}, [&]() -> uint8_t { return audioManager().maxInputDevices(); });
}

uint8_t vorna_client_audio_max_number_output_devices() {
    return vorna::runtime::guardExport(
        __func__, uint8_t{0}, [&]() -> uint8_t { return audioManager().maxOutputDevices(); });
}

uint64_t vorna_client_audio_timestamp_get() {
    return vorna::runtime::guardExport(__func__, uint64_t{0}, [&]() -> uint64_t {
        return audioManager().timestamp().value_or(0);
    });
}

// ---- smart card
// ----------------------------------------------------------------------------------

uint32_t vorna_client_scard_establish_context(uint32_t scope,
                                              vorna_client_scard_context_handle* context) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        uint64_t value = 0;
        const IccResult result = iccResourceManager().establishContext(listed(scope, 0, 2), &value);
        if (result.code == VORNA_SCARD_S_SUCCESS) {
            *context =
                std::make_unique<vorna_client_scard_context>(vorna_client_scard_context{value})
                    .release();
        }
        return convertIccResult(result);
    });
}

uint32_t vorna_client_scard_release_context(vorna_client_scard_context_handle context) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        std::unique_ptr<vorna_client_scard_context> owned(context);
        return convertIccResult(iccResourceManager().releaseContext(owned->value));
    });
}

uint32_t vorna_client_scard_is_valid_context(vorna_client_scard_context_handle context) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(iccResourceManager().isValidContext(context->value));
    });
}

uint32_t vorna_client_scard_cancel(vorna_client_scard_context_handle context) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(iccResourceManager().cancel(context->value));
    });
}

uint32_t vorna_client_scard_list_readers(vorna_client_scard_context_handle context, char* readers,
                                         uint32_t* length) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(iccResourceManager().listReaders(context->value, readers, length));
    });
}

uint32_t vorna_client_scard_get_status_change(vorna_client_scard_context_handle context,
                                              uint32_t timeout_ms,
                                              vorna_client_scard_reader_state* states,
                                              uint32_t count) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(
            iccResourceManager().getStatusChange(context->value, timeout_ms, states, count));
    });
}

uint32_t vorna_client_scard_connect(vorna_client_scard_context_handle context, const char* reader,
                                    uint32_t share_mode, uint32_t protocols,
                                    vorna_client_scard_card_handle* card, uint32_t* active_protocol,
                                    uint32_t flag) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (context == nullptr || card == nullptr || !validFlag(flag))
            return VORNA_SCARD_E_INVALID_PARAMETER;
        IccCard made{};
        const IccResult result =
            iccResourceManager().connect(context->value, reader, listed(share_mode, 1, 3),
                                         protocols, &made, active_protocol, flag);
        if (result.code == VORNA_SCARD_S_SUCCESS) {
            *card = std::make_unique<vorna_client_scard_card>(
                        vorna_client_scard_card{made.card, made.value})
                        .release();
        }
        return convertIccResult(result);
    });
}

uint32_t vorna_client_scard_reconnect(vorna_client_scard_card_handle card, uint32_t share_mode,
                                      uint32_t protocols, uint32_t initialization,
                                      uint32_t* active_protocol, uint32_t flag) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (card == nullptr || !validFlag(flag)) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(
            iccResourceManager().reconnect(cardOf(card), listed(share_mode, 1, 3), protocols,
                                           listed(initialization, 0, 3), active_protocol, flag));
    });
}

// A refused flag changes nothing: the handle stays the application's.
uint32_t vorna_client_scard_disconnect(vorna_client_scard_card_handle card, uint32_t disposition,
                                       uint32_t flag) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (card == nullptr || !validFlag(flag)) return VORNA_SCARD_E_INVALID_PARAMETER;
        std::unique_ptr<vorna_client_scard_card> owned(card);
        return convertIccResult(
            iccResourceManager().disconnect(cardOf(card), listed(disposition, 0, 3), flag));
    });
}

uint32_t vorna_client_scard_status(vorna_client_scard_card_handle card, char* reader,
                                   uint32_t* reader_length, uint32_t* state, uint32_t* protocol,
                                   uint8_t* atr, uint32_t* atr_length) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (card == nullptr || state == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        uint32_t cardState = 0;
        const IccResult result = iccResourceManager().status(cardOf(card), reader, reader_length,
                                                             &cardState, protocol, atr, atr_length);
        if (result.code == VORNA_SCARD_S_SUCCESS) *state = listed(cardState, 0, 6);
        return convertIccResult(result);
    });
}

uint32_t vorna_client_scard_csp_get_certificate_count(vorna_client_scard_card_handle card,
                                                      uint32_t* count) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (card == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(iccResourceManager().certificateCount(cardOf(card), count));
    });
}

uint32_t vorna_client_scard_csp_get_certificate(vorna_client_scard_card_handle card, uint32_t index,
                                                uint8_t* buffer, uint32_t* length, void* extra,
                                                uint32_t* kind) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        // The resource manager stops the process on a missing buffer, length or key-size
        // output, so those are refused here as the missing kind output is.
        if (card == nullptr || buffer == nullptr || length == nullptr || extra == nullptr ||
            kind == nullptr)
            return VORNA_SCARD_E_INVALID_PARAMETER;
        uint32_t reported = 0;
        const IccResult result =
            iccResourceManager().certificate(cardOf(card), index, buffer, length, extra, &reported);
        if (result.code == VORNA_SCARD_S_SUCCESS) *kind = reported;
        return convertIccResult(result);
    });
}

uint32_t vorna_client_scard_csp_verify(vorna_client_scard_card_handle card, uint32_t pin_kind,
                                       const uint8_t* pin, uint32_t pin_length, uint32_t* state,
                                       void* extra1, void* extra2) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        if (card == nullptr || state == nullptr) return VORNA_SCARD_E_INVALID_PARAMETER;
        uint32_t verified = 0;
        const IccResult result = iccResourceManager().verify(cardOf(card), pin_kind, pin,
                                                             pin_length, &verified, extra1, extra2);
        if (result.code == VORNA_SCARD_S_SUCCESS) *state = verified;
        return convertIccResult(result);
    });
}

uint32_t vorna_client_scard_csp_sign_data(vorna_client_scard_card_handle card, uint32_t a,
                                          uint32_t b, uint32_t algorithm, const uint8_t* data,
                                          uint32_t length, uint8_t* out, uint32_t* out_length) {
    return vorna::runtime::guardExport(__func__, uint32_t{0x80100001}, [&]() -> uint32_t {
        // The resource manager stops the process on a hash type above 7 or a missing pointer,
        // so those are refused here instead of being passed on.
        if (card == nullptr || algorithm > kLastSignAlgorithm || data == nullptr ||
            out == nullptr || out_length == nullptr)
            return VORNA_SCARD_E_INVALID_PARAMETER;
        return convertIccResult(iccResourceManager().signData(cardOf(card), a, b, algorithm, data,
                                                              length, out, out_length));
    });
}
