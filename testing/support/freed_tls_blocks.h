// Lets the freed-block hook (freed_blocks_watch.h) see the blocks the TLS library frees as
// well: its record buffers, memory streams and key material. The library's allocation
// functions can only be set before it allocates anything, so they are set while the program
// starts; a test that relies on them asks tlsLibraryFreesSeen first. Any source file of a
// program may include this header (the functions are set once); the program's operator new
// and delete come from freed_blocks.h as usual.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>

#include "testing/support/freed_blocks_watch.h"

namespace vorna::testing {

namespace detail {
inline void* tlsLibraryMalloc(std::size_t size, const char*, int) {
    return std::malloc(size);
}
// A block that a reallocation moves is not shown to the hook; the library's growing buffers
// that may hold secrets copy and clear their old blocks themselves.
inline void* tlsLibraryRealloc(void* block, std::size_t size, const char*, int) {
    return std::realloc(block, size);
}
inline void tlsLibraryFree(void* block, const char*, int) {
    releaseBlock(block, 0);
}
}  // namespace detail

// False when the library had allocated before the program could set its functions.
inline const bool tlsLibraryFreesSeen =
    CRYPTO_set_mem_functions(detail::tlsLibraryMalloc, detail::tlsLibraryRealloc,
                             detail::tlsLibraryFree) == 1;

}  // namespace vorna::testing
