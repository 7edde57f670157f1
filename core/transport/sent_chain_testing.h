// A chain the packet layer sends (its header descriptor, then the payload descriptors) copied
// into one large descriptor, as the datagram reaches the far end's receive path: the header
// buffer first, the payloads after it.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/runtime/desc.h"
#include "core/transport/data_manager.h"

namespace vorna::testing {

// The copy, marked as a chain's last descriptor; null when no large descriptor is free.
inline quil_desc* copySentChain(const quil_desc* chain) {
    quil_desc* copy = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &copy) != QUIL_OK) return nullptr;
    std::memcpy(copy->buffer, chain->buffer, VORNA_HEADER_BUFFER_SIZE);
    uint8_t* end = copy->buffer + VORNA_HEADER_BUFFER_SIZE;
    for (const quil_desc* d = chain->next; d != nullptr;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        const size_t n = static_cast<size_t>(d->data_end - d->data_start);
        std::memcpy(end, d->data_start, n);
        end += n;
    }
    copy->data_start = copy->buffer + VORNA_PREFIX_OFFSET;
    copy->data_end = end;
    copy->flags |= QUIL_DESC_FLAG_LAST;
    return copy;
}

}  // namespace vorna::testing
