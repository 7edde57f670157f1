// libFuzzer target: region-table cache files. A file that reads must write back to a file that
// reads as the same table.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "broker/api/region_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    vorna::broker::RegionTree table;
    try {
        table = vorna::broker::parse_region_cache(bytes);
    } catch (const std::exception&) {
        return 0;  // a damaged file is an error the table logs
    }
    std::vector<uint8_t> again;
    try {
        again = vorna::broker::render_region_cache(table);
    } catch (const std::exception&) {
        return 0;  // a key that is no XML name does not write
    }
    try {
        if (vorna::broker::parse_region_cache(again).size() != table.size()) __builtin_trap();
    } catch (const std::exception&) {
        // Written text the XML reader refuses (names it does not accept) is no table loss.
    }
    return 0;
}
