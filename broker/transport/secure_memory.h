// Memory for secrets, as the cryptographic helpers name it: the broker library's secure
// allocator and string, whose blocks are overwritten with zeros before they are released.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/runtime/secure_string.h"
#include "core/runtime/secure_wipe.h"

namespace vorna::crypto {

using SecureBytes = std::vector<std::uint8_t, broker::SecureAllocator<std::uint8_t>>;
using broker::SecureString;

inline SecureString secureText(std::string_view text) {
    return SecureString(text.data(), text.size());
}

// Overwrites a container's contents with zeros in place.
template <class Container>
void wipe(Container& c) noexcept {
    if (!c.empty()) quil_secure_wipe(c.data(), c.size() * sizeof(*c.data()));
}

// Zero-fills a secure string's storage and leaves it empty.
inline void wipe(SecureString& text) noexcept {
    broker::secure_string_clear(text);
}

}  // namespace vorna::crypto
