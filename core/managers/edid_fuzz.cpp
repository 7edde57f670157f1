// Fuzz target: every reader and editor of the EDID library on arbitrary bytes, as a monitor
// or an application could supply them (a 256-byte buffer, the input padded with zeros).
// Every edit that recomputes the checksum must leave a block that sums to 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/managers/edid.h"

namespace {

uint8_t blockSum(const uint8_t* edid) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < QUIL_EDID_BLOCK_SIZE; ++i) sum = static_cast<uint8_t>(sum + edid[i]);
    return sum;
}

void requireChecksum(const uint8_t* edid) {
    if (blockSum(edid) != 0) std::abort();
}

void queries(const uint8_t* edid) {
    quil_dmt_timing timing{};
    quil_dmt_mode mode{};
    char text[15];
    (void)quil_edid_is_valid(edid);
    (void)quil_edid_is_default(edid);
    (void)quil_edid_check_checksum(edid, 0);
    (void)quil_edid_check_checksum(edid + 128, 1);
    quil_edid_get_native_resolution_from_edid(edid, &mode);
    (void)quil_edid_supports_mode(edid, mode);
    (void)quil_edid_supports_mode(edid, {1920, 1080, 60});
    quil_edid_get_bestfit(edid, {1920, 1080, 0}, &mode);
    quil_edid_get_bestfit(edid, {2560, 1440, 60}, &mode);
    quil_edid_get_max_timing(edid, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &timing);
    (void)quil_edid_native_needs_dual_link(edid);
    (void)quil_edid_is_dual_link_only(edid);
    std::memset(text, 0, sizeof text);
    quil_edid_get_monitor_name(edid, text);
    quil_edid_get_serial_string(edid, text);
    quil_edid_get_manufacturer_id(edid, text);
    quil_edid_get_product_code(edid, text);
    quil_edid_get_manufacture_date(edid, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t edid[QUIL_EDID_BUFFER_SIZE] = {};
    std::memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
    queries(edid);

    uint8_t chained[QUIL_EDID_BUFFER_SIZE];
    for (uint8_t flags = 0; flags < 4; ++flags) {
        std::memcpy(chained, edid, sizeof chained);
        quil_edid_remove_duallink(chained, flags & 1, flags >> 1 & 1);
        requireChecksum(chained);
        queries(chained);
    }
    std::memcpy(chained, edid, sizeof chained);
    quil_dmt_mode mode{static_cast<uint32_t>(edid[60] << 4), static_cast<uint32_t>(edid[61] << 3),
                       edid[62] % 3 == 0 ? 0u : edid[62]};
    quil_edid_set_native_resolution(chained, &mode);
    quil_edid_bump_serial(chained);
    requireChecksum(chained);
    quil_edid_limit_resolution(chained, edid[63] * 16u, edid[64] * 16u);
    requireChecksum(chained);
    quil_edid_filter(chained);
    requireChecksum(chained);
    (void)quil_edid_set_descriptor(chained, edid + 128, edid[65]);
    queries(chained);
    return 0;
}
