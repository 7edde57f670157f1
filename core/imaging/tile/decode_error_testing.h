// The decode error an operation raised, for tests of the tile decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/imaging/tile/decode_error.h"

namespace vorna::imaging::tile::testing {

// The check that stopped `operation`, or nothing when it ran through.
inline std::optional<int32_t> checkOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DecodeError& e) {
        return e.check;
    }
    return std::nullopt;
}

// The decode error `operation` raised (its operation's name and check), or nothing.
inline std::optional<DecodeError> errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DecodeError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace vorna::imaging::tile::testing
