// Wiping memory that held a secret (a key, a password, key material read from a file):
// the one way both libraries overwrite such bytes, with stores the compiler may not drop.
#pragma once

#include <cstddef>

// Overwrites length bytes at buffer with zeros. A null buffer or a zero length does nothing.
void quil_secure_wipe(void* buffer, size_t length) noexcept;
