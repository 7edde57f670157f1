// Reading a file that holds secret text (a private key) so that no copy of it is left behind
// in memory that is freed unwiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/quil_result.h"

// Reads the whole regular file at `path` into *out (replacing what it held), straight into
// one buffer sized from the file's size. 0; -502 for a null argument; -505 when the file is
// larger than `max_size`; -500 when it cannot be opened or read, is not a regular file, or
// changes size while it is read. On failure *out is wiped and empty; on success the caller
// wipes it when done (quil_secure_wipe).
QUIL_NODISCARD int32_t quil_read_secret_file(const char* path, size_t max_size, std::string* out);
