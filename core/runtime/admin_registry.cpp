#include "core/runtime/admin_registry.h"

#include <memory>
#include <string>
#include <system_error>

#include "core/runtime/event_log.h"
#include "platform/registry.h"

namespace {

using vorna::platform::IRegistryKey;
using vorna::platform::RegistryHive;
using vorna::platform::RegistryType;
using vorna::runtime::openAdminRegistryKey;

constexpr const char* kProductKey = "SOFTWARE\\Quillmar\\Client\\Vorna";
constexpr const char* kLegacyProductKey = "SOFTWARE\\Quillmar\\Vorna";
constexpr const char* kRefusedKeyText =
    "Registry key HKEY_LOCAL_MACHINE\\%s refused: an account other than root or this one may "
    "change it";

std::unique_ptr<IRegistryKey> openProductKey() {
    if (auto key = openAdminRegistryKey(kProductKey)) return key;
    return openAdminRegistryKey(kLegacyProductKey);
}

}  // namespace

uint32_t quil_util_read_registry_dword(const char* value_name, uint32_t default_value) {
    if (value_name == nullptr) return default_value;
    const auto key = openProductKey();
    if (!key) return default_value;
    const auto value = key->value(value_name);
    if (!value || value->type != RegistryType::Dword || value->data.size() != 4)
        return default_value;
    const auto& d = value->data;
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

int32_t quil_util_registry_key_exists(const char* sub_key) {
    if (sub_key == nullptr) return 0;
    return openAdminRegistryKey(sub_key) ? 1 : 0;
}

namespace vorna::runtime {

std::unique_ptr<platform::IRegistryKey> openAdminRegistryKey(std::string_view path) {
    std::error_code error;
    auto key = platform::registry().openKey(RegistryHive::LocalMachine, path, error);
    if (!key && error == std::errc::operation_not_permitted) {
        const std::string text(path);
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_ENV, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                kRefusedKeyText, text.c_str());
    }
    return key;
}

std::optional<std::string> readAdminRegistryString(std::string_view value_name, size_t max_length) {
    const auto key = openProductKey();
    if (!key) return std::nullopt;
    const auto value = key->value(value_name);
    if (!value || value->type != RegistryType::String) return std::nullopt;
    std::string text(value->data.begin(), value->data.end());
    text.resize(std::min(text.size(), text.find('\0')));
    if (text.size() > max_length) return std::nullopt;
    return text;
}

}  // namespace vorna::runtime
