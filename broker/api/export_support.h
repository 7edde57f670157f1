// What the exports of a broker handle share: the guard that keeps exceptions inside the
// library, the conversion of internal codes, and texts handed out in a row.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "broker/api/broker_error_conversion.h"
#include "broker/api/text_out.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/variable_map.h"

namespace vorna::broker {

// Runs `body`; anything it throws becomes VORNA_BROKER_ERROR_FAILED.
template <typename Body>
int32_t guard_export(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return VORNA_BROKER_ERROR_FAILED;
    }
}

inline int32_t converted(BrokerResultCodes::eERROR_CODE code) {
    return broker_convert_error(code);
}

struct TextOut {
    std::string_view text;
    char* buffer;
    uint32_t* length;
};

// The texts in order by the text-out rule; the first that fails ends the row with its code.
inline int32_t broker_texts_out(std::initializer_list<TextOut> texts) {
    for (const TextOut& out : texts) {
        const eVORNA_BROKER_ERROR result = broker_text_out(out.text, out.buffer, out.length);
        if (result != VORNA_BROKER_ERROR_NONE) {
            return result;
        }
    }
    return VORNA_BROKER_ERROR_NONE;
}

// The variable stored under `index`: name, then value. 2 when there is none.
inline int32_t broker_variable_out(const VariableMap& variables, uint32_t index, char* name,
                                   uint32_t* nameLength, char* value, uint32_t* valueLength) {
    const auto found = variables.find(index);
    if (found == variables.end()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return broker_texts_out(
        {{found->second.name, name, nameLength}, {found->second.value, value, valueLength}});
}

}  // namespace vorna::broker
