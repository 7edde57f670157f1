#include "client/app/broker_protocol_settings.h"

#include "client/app/settings_manager.h"

namespace vorna::app::broker_protocol {

Version22Flags readVersion22Flags(const SettingsManager& settings) {
    return {settings.getBool(kEnableVersion22Key).value_or(kEnableVersion22Default),
            settings.getBool(kRequireVersion22Key).value_or(kRequireVersion22Default)};
}

std::vector<int32_t> offeredVersions(std::vector<int32_t> given, const Version22Flags& flags) {
    if (!flags.enabled) {
        return given;
    }
    given.push_back(kVersion22);
    if (flags.required) {
        std::erase_if(given, [](int32_t version) { return version <= kVersion21; });
    }
    return given;
}

}  // namespace vorna::app::broker_protocol
