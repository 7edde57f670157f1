// libFuzzer target: answers of the registration service as the region download reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/api/region_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view response(reinterpret_cast<const char*>(data), size);
    vorna::broker::RegionResponseError error;
    const auto table = vorna::broker::read_region_response(response, error);
    if (table && table->empty()) __builtin_trap();  // an empty table is never handed out
    if (!table && error.message.empty()) __builtin_trap();
    bool found = false;
    (void)vorna::broker::find_content_length(response, found);
    return 0;
}
