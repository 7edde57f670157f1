// vorna_client_is_feature_enabled: which negotiated features the session has.
#include "core/api/manager_services.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

namespace {

// Bits of the keyboard/mouse manager's capability word.
enum : uint32_t {
    kCapChannelOpen = 1u << 0,
    kCapTouchInput = 1u << 2,
    kCapRelativeMouse = 1u << 4,
    kCapPenController = 1u << 5,
};

int32_t capabilityBit(uint32_t bit, uint8_t* enabled) {
    uint32_t caps = 0;
    int32_t result = get_negotiated_caps(&caps);
    if (result != QUIL_OK) {
        return result;
    }
    *enabled = (caps & bit) != 0 ? 1 : 0;
    return QUIL_OK;
}

}  // namespace

int32_t vorna_client_is_feature_enabled(uint32_t feature, uint8_t* enabled) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (enabled == nullptr) {
            return QUIL_ERR_NULL_PTR;
        }
        *enabled = 0;
        switch (feature) {
            case VORNA_CLIENT_FEATURE_TOUCH_INPUT:
                return capabilityBit(kCapTouchInput, enabled);
            case VORNA_CLIENT_FEATURE_KBMOUSE_CHANNEL_OPEN:
                return capabilityBit(kCapChannelOpen, enabled);
            case VORNA_CLIENT_FEATURE_RESERVED:
                return QUIL_OK;
            case VORNA_CLIENT_FEATURE_RELATIVE_MOUSE:
                return capabilityBit(kCapRelativeMouse, enabled);
            case VORNA_CLIENT_FEATURE_PEN_CONTROLLER:
                return capabilityBit(kCapPenController, enabled);
            case VORNA_CLIENT_FEATURE_COLLABORATION:
                *enabled = quil_mgmt_collab_is_feature_enabled() ? 1 : 0;
                return QUIL_OK;
            default:
                return QUIL_ERR_INVALID_ARG;
        }
    });
}
