// libFuzzer target: reads a settings file's text as the configuration store does, and checks
// that every pair is one trimmed line's name and value and that a secret's value is shown only
// as the mask. The pairs then go through the store's conversion into parameters and on to the
// variables' setters (range clamps and all; the manager is not started, so nothing is stored):
// a parameter is a known variable's, of the variable's kind, from the first line naming it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/bounded_string.h"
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

void convert(const std::vector<std::pair<std::string, std::string>>& read) {
    // The start delay sleeps for up to half a minute: longer than a fuzzing run waits.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : read) {
        if (pair.first != "vorna.start_delay_time") pairs.push_back(pair);
    }
    cQUIL_MGMT_CFG_FILE store("/nonexistent/vorna.conf", 2);
    mgmt_cfg_param_map params;
    store.process_config(pairs, params);
    for (const auto& [name, param] : params) {
        const int32_t index = quil_mgmt_env_lookup_index_by_name(name.c_str());
        if (index < 0 || mgmt_env_lookup_table()[index].store_kind != param.kind) std::abort();
        const std::string* first = nullptr;
        for (const auto& pair : pairs) {
            if (pair.first == name) {
                first = &pair.second;
                break;
            }
        }
        if (first == nullptr || !store.supplies(name)) std::abort();
        // A text that does not fit the store's copy (254 bytes) is dropped whole, never cut.
        if (param.kind == 2 && param.text != (first->size() < 255 ? *first : "")) std::abort();
    }
    cQUIL_MGMT_CFG::apply_config_settings(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vorna_safe_api_set_str_handler(nullptr);  // a value too long is an expected outcome
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = cQUIL_MGMT_CFG_FILE::parse(text);
    for (const auto& [name, value] : pairs) {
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
    convert(pairs);
    return 0;
}
