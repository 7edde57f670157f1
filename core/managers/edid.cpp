// EDID library: checksum, queries, texts and timing-descriptor coding.
#include "core/managers/edid.h"

#include <cstdio>
#include <cstring>

#include "core/managers/edid_internal.h"
#include "core/runtime/event_log.h"

namespace quil_edid_detail {

void requirePointer(const void* pointer, const char* function) {
    if (pointer == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

quil_dmt_mode establishedMode(uint32_t byte_offset, uint32_t bit) {
    static constexpr quil_dmt_mode kByte35[8] = {
        {800, 600, 60}, {800, 600, 56}, {640, 480, 75}, {640, 480, 72},
        {640, 480, 67}, {640, 480, 60}, {720, 400, 88}, {720, 400, 70},
    };
    static constexpr quil_dmt_mode kByte36[8] = {
        {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60},
        {1024, 768, 87},  {832, 624, 75},  {800, 600, 75},  {800, 600, 72},
    };
    if (byte_offset == kEstablished) return kByte35[bit & 7];
    if (byte_offset == kEstablished + 1) return kByte36[bit & 7];
    return {1152, 870, 75};
}

quil_dmt_mode standardMode(uint8_t a, uint8_t b) {
    const uint32_t width = (a + 31u) * 8u;
    uint32_t height = 0;
    switch (b >> 6) {
        case 0:
            height = width * 10 / 16;
            break;
        case 1:
            height = width * 3 / 4;
            break;
        case 2:
            height = 4 * width / 5;
            break;
        default:
            height = 9 * width / 16;
            break;
    }
    return {width, height, (b & 0x3Fu) + 60u};
}

bool standardSlotUsed(const uint8_t* code) {
    return !(code[0] == 0x01 && code[1] == 0x01);
}

bool hasPixelClock(const uint8_t* descriptor) {
    return descriptor[0] != 0 || descriptor[1] != 0;
}

bool isDisplayDescriptor(const uint8_t* descriptor) {
    return descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0;
}

void descriptorText(const uint8_t* descriptor, char* out) {
    std::memcpy(out, descriptor + 5, QUIL_EDID_TEXT_SIZE);
    out[QUIL_EDID_TEXT_SIZE] = '\0';
    char* end = static_cast<char*>(std::memchr(out, 0x0A, QUIL_EDID_TEXT_SIZE));
    if (end != nullptr) *end = '\0';
}

void removeDescriptor(uint8_t* descriptor) {
    std::memset(descriptor, 0, QUIL_EDID_DESCRIPTOR_SIZE);
    descriptor[4] = 0x10;
}

uint32_t area(const quil_dmt_timing& t) {
    return static_cast<uint32_t>(t.h_active) * t.v_active;
}

quil_dmt_mode modeOf(const quil_dmt_timing& t) {
    return {t.h_active, t.v_active, t.v_freq};
}

void encodeDescriptor(const quil_dmt_timing& t, uint8_t* d, bool keep_image_size) {
    const uint32_t clock = t.pixel_clock / 10000u;
    d[0] = static_cast<uint8_t>(clock);
    d[1] = static_cast<uint8_t>(clock >> 8);
    d[2] = static_cast<uint8_t>(t.h_active);
    d[3] = static_cast<uint8_t>(t.h_blank);
    d[4] = static_cast<uint8_t>(((t.h_active >> 8) & 0x0F) << 4 | ((t.h_blank >> 8) & 0x0F));
    d[5] = static_cast<uint8_t>(t.v_active);
    d[6] = static_cast<uint8_t>(t.v_blank);
    d[7] = static_cast<uint8_t>(((t.v_active >> 8) & 0x0F) << 4 | ((t.v_blank >> 8) & 0x0F));
    d[8] = static_cast<uint8_t>(t.h_front_porch);
    d[9] = static_cast<uint8_t>(t.h_sync_width);
    d[10] = static_cast<uint8_t>((t.v_front_porch & 0x0F) << 4 | (t.v_sync_width & 0x0F));
    d[11] =
        static_cast<uint8_t>(((t.h_front_porch >> 8) & 3) << 6 | ((t.h_sync_width >> 8) & 3) << 4 |
                             ((t.v_front_porch >> 4) & 3) << 2 | ((t.v_sync_width >> 4) & 3));
    if (!keep_image_size) {
        d[12] = 0x08;  // 520 x 320 mm
        d[13] = 0x40;
        d[14] = 0x21;
    }
    d[15] = static_cast<uint8_t>(t.h_border_left);
    d[16] = static_cast<uint8_t>(t.v_border_bottom);
    d[17] = static_cast<uint8_t>(0x18 + (t.v_sync_positive ? 4 : 0) + (t.h_sync_positive ? 2 : 0));
}

}  // namespace quil_edid_detail

using namespace quil_edid_detail;

namespace {

// The default DVI EDID's monitor-name characters that mark a default EDID.
constexpr uint8_t kDefaultNameBytes[10] = {0x51, 0x55, 0x49, 0x4C, 0x20,
                                           0x44, 0x45, 0x46, 0x41, 0x55};

uint8_t blockSum(const uint8_t* block) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < QUIL_EDID_BLOCK_SIZE - 1; ++i)
        sum = static_cast<uint8_t>(sum + block[i]);
    return sum;
}

}  // namespace

bool quil_edid_is_valid(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_is_valid");
    return edid[1] != 0;
}

bool quil_edid_has_extension(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_has_extension");
    return edid[126] != 0;
}

bool quil_edid_is_digital(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_is_digital");
    return (edid[20] & 0x80) != 0;
}

bool quil_edid_is_default(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_is_default");
    return std::memcmp(edid + 113, kDefaultNameBytes, sizeof kDefaultNameBytes) == 0;
}

quil_result quil_edid_check_checksum(const uint8_t* block, uint8_t extension) {
    requirePointer(block, "quil_edid_check_checksum");
    const uint8_t sum = blockSum(block);
    const uint8_t expected = static_cast<uint8_t>(0x100 - sum);
    if (static_cast<uint8_t>(sum + block[127]) == 0 && (block[1] == 0xFF || extension != 0)) {
        return QUIL_OK;
    }
    if (extension != 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                                "EDID extension checksum is incorrect, calculated checksum 0x%X "
                                "!= read checksum 0x%X",
                                expected, block[127]);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                                "EDID checksum is incorrect, calculated checksum 0x%X != read "
                                "checksum 0x%X",
                                expected, block[127]);
    }
    return QUIL_ERR_EDID_CHECKSUM;
}

void quil_edid_update_checksum(uint8_t* edid) {
    requirePointer(edid, "quil_edid_update_checksum");
    edid[127] = static_cast<uint8_t>(0x100 - blockSum(edid));
}

quil_result quil_edid_get_dmt_from_desc(const uint8_t* d, quil_dmt_timing* out) {
    requirePointer(d, "quil_edid_get_dmt_from_desc");
    requirePointer(out, "quil_edid_get_dmt_from_desc");
    if (!hasPixelClock(d)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "(get_dmt_from_desc): Bad descriptor received (suspect corrupted "
                                "EDID). Forcing 1024x768.");
        quil_dmt_lookup_dmt(QUIL_DMT_FALLBACK_INDEX, out);
        return QUIL_ERR_FAILURE;
    }
    quil_dmt_timing t{};
    t.pixel_clock = (static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8) * 10000u;
    t.h_active = static_cast<uint16_t>(d[2] | (d[4] >> 4) << 8);
    t.h_blank = static_cast<uint16_t>(d[3] | (d[4] & 0x0F) << 8);
    t.v_active = static_cast<uint16_t>(d[5] | (d[7] >> 4) << 8);
    t.v_blank = static_cast<uint16_t>(d[6] | (d[7] & 0x0F) << 8);
    t.h_front_porch = static_cast<uint16_t>(d[8] | (d[11] >> 6) << 8);
    t.h_sync_width = static_cast<uint16_t>(d[9] | ((d[11] >> 4) & 3) << 8);
    t.v_front_porch = static_cast<uint16_t>((d[10] >> 4) | ((d[11] >> 2) & 3) << 4);
    t.v_sync_width = static_cast<uint16_t>((d[10] & 0x0F) | (d[11] & 3) << 4);
    t.h_border_left = t.h_border_right = d[15];
    t.v_border_top = t.v_border_bottom = d[16];
    t.h_total = static_cast<uint16_t>(t.h_active + t.h_blank + 2 * d[15]);
    t.v_total = static_cast<uint16_t>(t.v_active + t.v_blank + 2 * d[16]);
    t.h_active_end = static_cast<uint16_t>(t.h_active + d[15]);
    t.v_active_end = static_cast<uint16_t>(t.v_active + d[16]);
    t.h_sync_start = static_cast<uint16_t>(t.h_active + d[15] + t.h_front_porch);
    t.v_sync_start = static_cast<uint16_t>(t.v_active + d[16] + t.v_front_porch);
    t.h_back_porch = static_cast<uint16_t>(t.h_blank - t.h_sync_width - t.h_front_porch);
    t.v_back_porch = static_cast<uint16_t>(t.v_blank - t.v_sync_width - t.v_front_porch);
    t.h_freq = quil_dmt_round_div(t.pixel_clock, t.h_total);
    t.v_freq = quil_dmt_round_div(t.pixel_clock, static_cast<uint64_t>(t.h_total) * t.v_total);
    t.h_sync_positive = (d[17] >> 1) & 1;
    t.v_sync_positive = (d[17] >> 2) & 1;
    *out = t;
    return QUIL_OK;
}

void quil_edid_get_native_timing(const uint8_t* edid, quil_dmt_timing* out) {
    requirePointer(edid, "quil_edid_get_native_timing");
    requirePointer(out, "quil_edid_get_native_timing");
    if (quil_edid_get_dmt_from_desc(edid + QUIL_EDID_DESCRIPTOR_1, out) != QUIL_OK) {
        quil_edid_dump(edid);
    }
}

void quil_edid_get_native_resolution_from_edid(const uint8_t* edid, quil_dmt_mode* out) {
    requirePointer(edid, "quil_edid_get_native_resolution_from_edid");
    requirePointer(out, "quil_edid_get_native_resolution_from_edid");
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid, &native);
    *out = modeOf(native);
}

// ---- texts --------------------------------------------------------------------------------

void quil_edid_get_monitor_name(const uint8_t* edid, char out[QUIL_EDID_TEXT_SIZE + 1]) {
    requirePointer(edid, "quil_edid_get_monitor_name");
    requirePointer(out, "quil_edid_get_monitor_name");
    for (uint32_t offset : kDescriptorOffsets) {
        if (edid[offset + 3] == 0xFC) descriptorText(edid + offset, out);
    }
}

void quil_edid_get_serial_string(const uint8_t* edid, char out[15]) {
    requirePointer(edid, "quil_edid_get_serial_string");
    requirePointer(out, "quil_edid_get_serial_string");
    std::memset(out, 0, 15);
    for (uint32_t offset : kDescriptorOffsets) {
        const uint8_t* d = edid + offset;
        if (d[0] == 0 && d[1] == 0 && d[3] == 0xFF) descriptorText(d, out);
    }
    if (out[0] == '\0') {
        const uint32_t serial = static_cast<uint32_t>(edid[12]) | edid[13] << 8 | edid[14] << 16 |
                                static_cast<uint32_t>(edid[15]) << 24;
        std::snprintf(out, 15, "%d", static_cast<int32_t>(serial));
    }
}

void quil_edid_get_manufacturer_id(const uint8_t* edid, char out[4]) {
    requirePointer(edid, "quil_edid_get_manufacturer_id");
    requirePointer(out, "quil_edid_get_manufacturer_id");
    out[0] = static_cast<char>(((edid[8] >> 2) & 0x1F) + 64);
    out[1] = static_cast<char>((((edid[8] & 3) << 3) | (edid[9] >> 5)) + 64);
    out[2] = static_cast<char>((edid[9] & 0x1F) + 64);
    out[3] = '\0';
}

void quil_edid_get_product_code(const uint8_t* edid, char out[5]) {
    requirePointer(edid, "quil_edid_get_product_code");
    requirePointer(out, "quil_edid_get_product_code");
    std::snprintf(out, 5, "%X%02X", edid[11], edid[10]);
}

void quil_edid_get_manufacture_date(const uint8_t* edid, char out[15]) {
    requirePointer(edid, "quil_edid_get_manufacture_date");
    requirePointer(out, "quil_edid_get_manufacture_date");
    const int year = edid[17] + 1990;
    if (edid[16] != 255) {
        std::snprintf(out, 15, "%d-%d", edid[16], year);
    } else {
        std::snprintf(out, 15, "%d", year);
    }
}

// ---- descriptors --------------------------------------------------------------------------

void quil_edid_create_edid_timing_desc_from_dmt(const quil_dmt_timing* timing,
                                                uint8_t out[QUIL_EDID_DESCRIPTOR_SIZE]) {
    requirePointer(timing, "quil_edid_create_edid_timing_desc_from_dmt");
    requirePointer(out, "quil_edid_create_edid_timing_desc_from_dmt");
    encodeDescriptor(*timing, out, false);
}

void quil_edid_create_edid_timing_desc_from_key(int32_t dmt_index,
                                                uint8_t out[QUIL_EDID_DESCRIPTOR_SIZE]) {
    requirePointer(out, "quil_edid_create_edid_timing_desc_from_key");
    quil_dmt_timing timing{};
    quil_dmt_lookup_dmt(dmt_index, &timing);
    quil_edid_create_edid_timing_desc_from_dmt(&timing, out);
}

void quil_edid_set_native_timing_from_dmt(uint8_t* edid, const quil_dmt_timing* timing) {
    requirePointer(edid, "quil_edid_set_native_timing_from_dmt");
    requirePointer(timing, "quil_edid_set_native_timing_from_dmt");
    quil_edid_create_edid_timing_desc_from_dmt(timing, edid + QUIL_EDID_DESCRIPTOR_1);
    quil_edid_update_checksum(edid);
}

void quil_edid_set_native_timing_from_key(uint8_t* edid, int32_t dmt_index) {
    requirePointer(edid, "quil_edid_set_native_timing_from_key");
    quil_dmt_timing timing{};
    quil_dmt_lookup_dmt(dmt_index, &timing);
    quil_edid_set_native_timing_from_dmt(edid, &timing);
}

quil_result quil_edid_set_descriptor(uint8_t* edid, const uint8_t* descriptor, uint8_t offset) {
    requirePointer(edid, "quil_edid_set_descriptor");
    requirePointer(descriptor, "quil_edid_set_descriptor");
    // The descriptor must lie within bytes 0 to 126 of the base block.
    if (offset + QUIL_EDID_DESCRIPTOR_SIZE > QUIL_EDID_BLOCK_SIZE - 1) return QUIL_ERR_INVALID_ARG;
    std::memmove(edid + offset, descriptor, QUIL_EDID_DESCRIPTOR_SIZE);
    quil_edid_update_checksum(edid);
    return QUIL_OK;
}

namespace {

// A descriptor holds a clock of 16 bits in 10 kHz, 12-bit active and blank counts, 10-bit
// horizontal and 6-bit vertical porch and sync counts, and 8-bit borders.
bool descriptorHolds(const quil_dmt_timing& t) {
    return t.pixel_clock != 0 && t.pixel_clock / 10000u <= 0xFFFFu && t.h_active <= 0xFFFu &&
           t.h_blank <= 0xFFFu && t.v_active <= 0xFFFu && t.v_blank <= 0xFFFu &&
           t.h_front_porch <= 0x3FFu && t.h_sync_width <= 0x3FFu && t.v_front_porch <= 0x3Fu &&
           t.v_sync_width <= 0x3Fu && t.h_border_left <= 0xFFu && t.v_border_bottom <= 0xFFu;
}

// The CVT generator takes 16-bit sizes and uses the low 8 bits of the refresh: a larger
// value would be cut down to another mode.
bool cvtTakes(const quil_dmt_mode& mode) {
    return mode.width <= UINT16_MAX && mode.height <= UINT16_MAX && mode.refresh <= UINT8_MAX;
}

}  // namespace

void quil_edid_set_native_resolution(uint8_t* edid, quil_dmt_mode* mode) {
    requirePointer(edid, "quil_edid_set_native_resolution");
    requirePointer(mode, "quil_edid_set_native_resolution");
    quil_dmt_mode native{};
    quil_edid_get_native_resolution_from_edid(edid, &native);
    if (native.width == mode->width && native.height == mode->height &&
        (mode->refresh == native.refresh || mode->refresh == 60)) {
        return;
    }
    quil_dmt_timing timing{};
    if (quil_dmt_lookup_dmt_from_resolution(*mode, &timing) != QUIL_OK) {
        if (mode->refresh == 0) mode->refresh = 60;
        if (cvtTakes(*mode)) {
            quil_dmt_calc_cvt_timing(static_cast<uint16_t>(mode->width),
                                     static_cast<uint16_t>(mode->height), 0, mode->refresh, 1, 0, 0,
                                     &timing);
        }
    }
    // Writing a timing the descriptor cannot hold would leave a corrupt native timing.
    if (!descriptorHolds(timing)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_INVALID_ARG,
                                "(set_native_resolution): No detailed timing can hold %u x %u @ "
                                "%u Hz. Native timing left alone.",
                                mode->width, mode->height, mode->refresh);
        return;
    }
    encodeDescriptor(timing, edid + QUIL_EDID_DESCRIPTOR_1, false);
    quil_edid_update_checksum(edid);
}

void quil_edid_dump(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_dump");
    for (uint32_t row = 0; row < 12; ++row) {
        const uint8_t* b = edid + row * 10;
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                                "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
                                "0x%02X",
                                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
    }
    const uint8_t* b = edid + 120;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                            "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X", b[0], b[1],
                            b[2], b[3], b[4], b[5], b[6], b[7]);
}
