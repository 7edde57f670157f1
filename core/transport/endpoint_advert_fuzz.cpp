// libFuzzer target: a host's endpoint advertisement, decoded to be logged and to read its
// implementation kind. Every decode is freed again, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/transport/endpoint_advert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = quil_mgmt_vorna_ea_init() == 0;
    if (!ready || size > QUIL_EA_MAX_BLOB) return 0;
    static quil_ea_record record;
    std::memcpy(record.data, data, size);
    record.length = static_cast<uint32_t>(size);
    (void)quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "Peer", QUIL_EVENT_CAT_PRI);
    quil_ea_data result{};
    (void)quil_mgmt_vorna_ea_get_data(&record, &result);
    if (result.implementation > QUIL_EA_IMPLEMENTATION_OTHER || result.part_number[8] != 0) {
        std::abort();
    }
    if (quil_mgmt_vorna_ea_live_allocations() != 0) std::abort();
    return 0;
}
