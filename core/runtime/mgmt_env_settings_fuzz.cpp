// libFuzzer target: reads a settings file's text as the configuration store does, and checks
// that every pair is one trimmed line's name and value and that a secret's value is shown only
// as the mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/mgmt_env_internal.h"
#include "core/runtime/mgmt_env_stores.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool trimmed(const std::string& text) {
    return text.empty() || (!isBlank(text.front()) && !isBlank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : cQUIL_MGMT_CFG_FILE::parse(text)) {
        if (name.empty() || !trimmed(name)) std::abort();
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            std::abort();
        }
        if (name.find_first_of("\n#=") != std::string::npos) std::abort();
        if (value.find_first_of("\n#") != std::string::npos) std::abort();
        const int32_t index = quil_mgmt_env_lookup_index_by_name(name.c_str());
        // A secret is shown as the mask alone, whatever it is (asterisks included).
        const std::string shown = mgmt_env_loggable_value(index, value.c_str());
        if (mgmt_env_is_secret_index(index) && !value.empty() && shown != kMgmtEnvMaskedValue) {
            std::abort();
        }
    }
    return 0;
}
