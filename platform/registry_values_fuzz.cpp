// Fuzz target: the ".values" files of the directory registry, which an administrator or
// another program writes. Every value read has the size its type gives it, and what is written
// out of them reads back as the same names and types.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry.h"

namespace {

using vorna::platform::RegistryType;
using vorna::platform::RegistryValue;

bool wellFormed(const RegistryValue& value) {
    switch (value.type) {
        case RegistryType::Dword:
            return value.data.size() == 4;
        case RegistryType::Qword:
            return value.data.size() == 8;
        case RegistryType::String:
        case RegistryType::ExpandString:
            return !value.data.empty() && value.data.back() == 0;
        case RegistryType::MultiString:
            return value.data.size() >= 2 && value.data.back() == 0 && value.data.end()[-2] == 0;
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vorna::platform::formatRegistryValues;
    using vorna::platform::parseRegistryValues;
    const auto values =
        parseRegistryValues(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const RegistryValue& value : values) {
        if (!wellFormed(value)) std::abort();
    }
    const auto again = parseRegistryValues(formatRegistryValues(values));
    if (again.size() != values.size()) std::abort();
    for (size_t i = 0; i < values.size(); ++i) {
        if (again[i].name != values[i].name || again[i].type != values[i].type) std::abort();
    }
    return 0;
}
