#include "core/api/mgmt_log_presets.h"

#include <initializer_list>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

namespace {

constexpr const char* kPresetVariable = "vorna.event_enhanced_log_cat";

// The categories each preset raises, indexed by the variable's value.
const std::initializer_list<quil_event_category> kPresets[] = {
    {},
    {QUIL_EVENT_CAT_HDAOIP, QUIL_EVENT_CAT_MGMT_HDA},
    {QUIL_EVENT_CAT_MGMT_PEM, QUIL_EVENT_CAT_WEBSOCKET, QUIL_EVENT_CAT_MGMT_EMT,
     QUIL_EVENT_CAT_MGMT_SQLITE, QUIL_EVENT_CAT_MGMT_DISC_DNS, QUIL_EVENT_CAT_MGMT_NET,
     QUIL_EVENT_CAT_MGMT_ENV, QUIL_EVENT_CAT_MGMT_CERT},
    {QUIL_EVENT_CAT_MGMT_DDC, QUIL_EVENT_CAT_DDC, QUIL_EVENT_CAT_MGMT_IMG,
     QUIL_EVENT_CAT_MGMT_DESKTOP, QUIL_EVENT_CAT_MGMT_VH},
    {QUIL_EVENT_CAT_MGMT_NET, QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_CAT_ETHER_PHY,
     QUIL_EVENT_CAT_DSI, QUIL_EVENT_CAT_VGMAC},
    {QUIL_EVENT_CAT_TLV, QUIL_EVENT_CAT_VSDP, QUIL_EVENT_CAT_MGMT_SESS, QUIL_EVENT_CAT_MGMT_VDM,
     QUIL_EVENT_CAT_PRI, QUIL_EVENT_CAT_BROKER},
    {QUIL_EVENT_CAT_ICCRM},
    {QUIL_EVENT_CAT_HEARTBEAT, QUIL_EVENT_CAT_MGMT_FW_PROV, QUIL_EVENT_CAT_PROMMER},
    {QUIL_EVENT_CAT_MGMT_USB, QUIL_EVENT_CAT_MGMT_USB_INV, QUIL_EVENT_CAT_USB,
     QUIL_EVENT_CAT_URBOIP, QUIL_EVENT_CAT_MGMT_KMP},
    {QUIL_EVENT_CAT_VCHAN_PLUGIN, QUIL_EVENT_CAT_MGMT_VCHAN},
    {QUIL_EVENT_CAT_CLIENT},
};
constexpr int32_t kPresetCount = sizeof kPresets / sizeof kPresets[0];
constexpr uint32_t kPresetLevel = QUIL_EVENT_LEVEL_DEBUG;

}  // namespace

void mgmt_sys_common_set_event_log_filters() {
    int32_t preset = 0;
    if (quil_mgmt_env_get_enum_by_name(kPresetVariable, &preset) != QUIL_OK) preset = 0;
    uint32_t levels[QUIL_EVENT_CAT_MAX] = {};
    if (preset > 0 && preset < kPresetCount) {
        for (quil_event_category category : kPresets[preset]) levels[category] = kPresetLevel;
    }
    for (uint32_t category = 0; category < QUIL_EVENT_CAT_MAX; ++category) {
        if (quil_event_set_category_log_level(category, levels[category]) != QUIL_OK) {
            mQUIL_EVENT_LOG_MESSAGE(
                QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_INVALID_ARG,
                "QUIL_ERR_INVALID_ARG setting category:%d max:%d level:%d max:%d",
                static_cast<int>(category), static_cast<int>(QUIL_EVENT_CAT_MAX),
                static_cast<int>(levels[category]), 6);
        }
    }
}

void mgmt_sys_quil_mgmt_env_cback(void*, uint32_t event, const uint32_t* argument) {
    if (argument == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    const bool presetChanged =
        event == MGMT_ENV_EVENT_VAR_CHANGED &&
        static_cast<int32_t>(*argument) == quil_mgmt_env_lookup_index_by_name(kPresetVariable);
    if (presetChanged || event == MGMT_ENV_EVENT_RESET_STORAGE)
        mgmt_sys_common_set_event_log_filters();
}
