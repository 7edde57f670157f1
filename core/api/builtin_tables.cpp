// The desktop settings table and its two entries at load.
#include "core/api/builtin_tables.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

using Table = std::unordered_map<std::string, DesktopSettingValue>;

Table loadedTable() {
    return {{kAutoCorrectPrimaryMonitorOrigin, false}, {kDisplayScaling, false}};
}

std::mutex gMutex;
Table gTable = loadedTable();

std::string valueText(const DesktopSettingValue& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "1" : "0";
    return "";
}

}  // namespace

DesktopSettingValue quil_mgmt_desktop_config_get(const std::string& name,
                                                 const DesktopSettingValue& fallback) {
    std::lock_guard lock(gMutex);
    const auto found = gTable.find(name);
    return found != gTable.end() ? found->second : fallback;
}

void quil_mgmt_desktop_config_set(const std::string& name, const DesktopSettingValue& value) {
    if (value.valueless_by_exception()) throw std::logic_error("unexpected Variant::Value type");
    {
        std::lock_guard lock(gMutex);
        gTable[name] = value;
    }
    const std::string line = "Changed " + name + " to " + valueText(value);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_DESKTOP, QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s",
                            line.c_str());
}

bool quil_mgmt_desktop_config_get_bool(const std::string& name, bool fallback) {
    const DesktopSettingValue value = quil_mgmt_desktop_config_get(name, fallback);
    const bool* flag = std::get_if<bool>(&value);
    return flag != nullptr && *flag;
}

void quil_mgmt_desktop_config_set_bool(const std::string& name, bool value) {
    quil_mgmt_desktop_config_set(name, DesktopSettingValue(value));
}

void resetDesktopSettingsForTesting() {
    std::lock_guard lock(gMutex);
    gTable = loadedTable();
}

}  // namespace vorna::api
