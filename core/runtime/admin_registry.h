// Administrator settings read from the registry key of the product.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::platform {
class IRegistryKey;
}

// The REG_DWORD value of that name under HKEY_LOCAL_MACHINE "SOFTWARE\Quillmar\Client\Vorna"
// (or "SOFTWARE\Quillmar\Vorna" when that key cannot be opened); the default when the key,
// the value or its type is missing.
uint32_t quil_util_read_registry_dword(const char* value_name, uint32_t default_value);

// 1 when the key below HKEY_LOCAL_MACHINE can be opened for reading, else 0.
QUIL_NODISCARD int32_t quil_util_registry_key_exists(const char* sub_key);

namespace vorna::runtime {

// The key of that path below HKEY_LOCAL_MACHINE, opened for reading; null when it cannot be.
// A key refused because another account could change it is reported in the event log.
std::unique_ptr<platform::IRegistryKey> openAdminRegistryKey(std::string_view path);

// The REG_SZ value of that name in the product's key, as read by
// quil_util_read_registry_dword; nothing when missing, of another type or longer than
// max_length bytes.
std::optional<std::string> readAdminRegistryString(std::string_view value_name, size_t max_length);

}  // namespace vorna::runtime
