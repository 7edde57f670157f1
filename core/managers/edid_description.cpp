// The class view of an EDID.
#include "core/managers/edid_description.h"

#include <cstdio>
#include <stdexcept>

#include "core/managers/dmt.h"

namespace vorna::display {

namespace {

constexpr size_t kBlock = 128;
constexpr size_t kDescriptors[4] = {54, 72, 90, 108};
constexpr size_t kStandard = 38;
constexpr size_t kEstablished = 35;
constexpr size_t kEstablishedCount = 17;

struct Mode {
    uint32_t w, h, r;
};

// In bit order: byte 35 bit 7 first, ..., byte 37 bit 7 last.
constexpr Mode kEstablishedModes[kEstablishedCount] = {
    {720, 400, 70},   {720, 400, 88},  {640, 480, 60},  {640, 480, 67},  {640, 480, 72},
    {640, 480, 75},   {800, 600, 56},  {800, 600, 60},  {800, 600, 72},  {800, 600, 75},
    {832, 624, 75},   {1024, 768, 87}, {1024, 768, 60}, {1024, 768, 70}, {1024, 768, 75},
    {1280, 1024, 75}, {1152, 870, 75},
};

const std::array<Edid::Timing, kEstablishedCount>& establishedTable() {
    static const std::array<Edid::Timing, kEstablishedCount> table = [] {
        std::array<Edid::Timing, kEstablishedCount> built{};
        for (size_t k = 0; k < kEstablishedCount; ++k) {
            const Mode& m = kEstablishedModes[k];
            built[k] = Edid::makeTiming(m.w, m.h, m.r);
        }
        return built;
    }();
    return table;
}

// Byte and bit of established entry k.
size_t establishedByte(size_t k) {
    return kEstablished + k / 8;
}
uint8_t establishedMask(size_t k) {
    return static_cast<uint8_t>(1u << (7 - k % 8));
}

uint32_t aspectCode(uint32_t h, uint32_t v) {
    if (h * 3 == v * 4) return 1;
    if (h * 4 == v * 5) return 2;
    if (h * 9 == v * 16) return 3;
    return 0;
}

Edid::Timing decodeDescriptor(const uint8_t* d) {
    Edid::Timing t;
    t.pixelClock = (static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8) * 10000u;
    t.hActive = d[2] | static_cast<uint32_t>(d[4] >> 4) << 8;
    t.hTotal = t.hActive + (d[3] | static_cast<uint32_t>(d[4] & 0x0F) << 8);
    t.vActive = d[5] | static_cast<uint32_t>(d[7] >> 4) << 8;
    t.vTotal = t.vActive + (d[6] | static_cast<uint32_t>(d[7] & 0x0F) << 8);
    t.hSyncStart = t.hActive + (d[8] | static_cast<uint32_t>(d[11] >> 6) << 8);
    t.hSyncEnd = t.hSyncStart + (d[9] | static_cast<uint32_t>((d[11] >> 4) & 3) << 8);
    t.vSyncStart = t.vActive + ((d[10] >> 4) | static_cast<uint32_t>((d[11] >> 2) & 3) << 4);
    t.vSyncEnd = t.vSyncStart + ((d[10] & 0x0F) | static_cast<uint32_t>(d[11] & 3) << 4);
    t.hBorder = d[15];
    t.vBorder = d[16];
    t.imageWidthMm = d[12] | static_cast<uint32_t>(d[14] >> 4) << 8;
    t.imageHeightMm = d[13] | static_cast<uint32_t>(d[14] & 0x0F) << 8;
    return t;
}

// Descriptor text: bytes 5 to 17 up to the first 0x0A or 0x00.
std::string descriptorText(const uint8_t* d) {
    std::string text;
    for (size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0x00; ++i) {
        text.push_back(static_cast<char>(d[i]));
    }
    return text;
}

bool isDisplayDescriptor(const uint8_t* d) {
    return d[0] == 0 && d[1] == 0 && d[2] == 0;
}

// The mode of standard timing code (a, b), heights by the aspect in bits 7-6 of b.
Mode standardMode(uint8_t a, uint8_t b) {
    const uint32_t w = (a + 31u) * 8;
    const uint32_t r = (b & 0x3Fu) + 60;
    switch (b >> 6) {
        case 0:
            return {w, (w / 16) * 10, r};
        case 1:
            return {w, w * 3 / 4, r};
        case 2:
            return {w, (w / 5) * 4, r};
        default:
            return {w, (w / 16) * 9, r};
    }
}

}  // namespace

uint32_t Edid::Timing::refreshRate() const {
    return quil_dmt_round_div(pixelClock, static_cast<uint64_t>(vTotal) * hTotal);
}

uint16_t Edid::Timing::standardTimingCode() const {
    const uint32_t high = (hActive / 8 - 31) & 0xFF;
    const uint32_t low = (aspectCode(hActive, vActive) << 6 | ((refreshRate() - 60) & 0x3F)) & 0xFF;
    return static_cast<uint16_t>(high << 8 | low);
}

Edid::Edid(const uint8_t* bytes, size_t length)
    : Edid(bytes == nullptr ? std::vector<uint8_t>()
                            : std::vector<uint8_t>(bytes, bytes + length)) {}

Edid::Edid(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    validateSize(bytes_);
}

void Edid::validateSize(const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() % kBlock != 0) {
        throw std::runtime_error("Provided EDID was either empty or not the appropriate size");
    }
}

Edid::Timing Edid::makeTiming(uint32_t width, uint32_t height, uint32_t refresh) {
    quil_dmt_timing cvt{};
    quil_dmt_calc_cvt_timing(static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                             refresh, 1, 0, 0, &cvt);
    Timing t;
    t.pixelClock = cvt.pixel_clock;
    t.hActive = width;
    t.vActive = height;
    t.hSyncStart = cvt.h_sync_start;
    t.hSyncEnd = static_cast<uint32_t>(cvt.h_sync_start) + cvt.h_sync_width;
    t.hTotal = cvt.h_total;
    t.vSyncStart = cvt.v_sync_start;
    t.vSyncEnd = static_cast<uint32_t>(cvt.v_sync_start) + cvt.v_sync_width;
    t.vTotal = cvt.v_total;
    return t;
}

bool Edid::checksumOk() const {
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum = static_cast<uint8_t>(sum + bytes_[i]);
    return sum == 0;
}

bool Edid::isValid() const {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    return std::equal(kHeader, kHeader + 8, bytes_.begin()) && checksumOk();
}

bool Edid::sameMonitor(const Edid& other) const {
    if (this == &other) return true;
    if (bytes_.size() != kBlock || other.bytes_.size() != kBlock) return false;
    std::vector<uint8_t> mine = bytes_;
    std::vector<uint8_t> theirs = other.bytes_;
    for (std::vector<uint8_t>* copy : {&mine, &theirs}) {
        for (size_t i = 12; i < 16; ++i) (*copy)[i] = 0;
        (*copy)[127] = 0;
    }
    return mine == theirs;
}

std::vector<Edid::Timing> Edid::detailedTimings() const {
    std::vector<Timing> timings;
    for (size_t offset : kDescriptors) {
        const uint8_t* d = bytes_.data() + offset;
        if (d[0] != 0 || d[1] != 0) timings.push_back(decodeDescriptor(d));
    }
    return timings;
}

std::vector<Edid::Timing> Edid::establishedTimings() const {
    std::vector<Timing> timings;
    const auto& table = establishedTable();
    // Increasing bit number: byte 35 bits 0..7, byte 36 bits 0..7, byte 37 bit 7.
    for (size_t byte = 0; byte < 2; ++byte) {
        for (size_t bit = 0; bit < 8; ++bit) {
            const size_t k = byte * 8 + (7 - bit);
            if ((bytes_[establishedByte(k)] & establishedMask(k)) != 0) timings.push_back(table[k]);
        }
    }
    if ((bytes_[kEstablished + 2] & 0x80) != 0) timings.push_back(table[16]);
    return timings;
}

Edid::Timing Edid::decodeStandardTiming(uint16_t code) {
    const Mode m = standardMode(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    return makeTiming(m.w, m.h, m.r);
}

std::vector<Edid::Timing> Edid::standardTimings() const {
    std::vector<Timing> timings;
    for (size_t slot = 0; slot < 8; ++slot) {
        const uint8_t a = bytes_[kStandard + 2 * slot];
        const uint8_t b = bytes_[kStandard + 2 * slot + 1];
        if (a == 0x01 && b == 0x01) continue;
        timings.push_back(decodeStandardTiming(static_cast<uint16_t>(a << 8 | b)));
    }
    return timings;
}

std::vector<Edid::Timing> Edid::allTimings() const {
    std::vector<Timing> all = establishedTimings();
    for (const auto& list : {standardTimings(), detailedTimings()}) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

bool Edid::addStandardTiming(const Timing& timing) {
    for (const Timing& listed : standardTimings()) {
        if (listed == timing) return true;
    }
    const uint32_t refresh = timing.refreshRate();
    // A standard timing code holds widths 256..2288 in steps of 8 and rates 60..123 Hz.
    if (timing.hActive < 256 || timing.hActive > 2288 || refresh < 60 || refresh > 123) {
        return false;
    }
    const uint8_t a = static_cast<uint8_t>((timing.hActive >> 3) - 31);
    const uint8_t b =
        static_cast<uint8_t>(aspectCode(timing.hActive, timing.vActive) << 6 | (refresh - 60));
    // 256 pixels, 16:10 at 61 Hz is coded 01 01, which reads back as an empty slot.
    if (a == 0x01 && b == 0x01) return false;
    // A width off the 8-pixel steps or a height off the four aspect ratios would be written
    // as another mode.
    const Mode coded = standardMode(a, b);
    if (coded.w != timing.hActive || coded.h != timing.vActive) return false;
    // The CVT clock step can put the code's own timing a hertz away: it would list that mode.
    if (makeTiming(coded.w, coded.h, coded.r).refreshRate() != refresh) return false;
    for (size_t slot = 0; slot < 8; ++slot) {
        uint8_t* code = bytes_.data() + kStandard + 2 * slot;
        if (code[0] != 0x01 || code[1] != 0x01) continue;
        code[0] = a;
        code[1] = b;
        updateChecksum();
        return true;
    }
    return false;
}

bool Edid::addEstablishedTiming(const Timing& timing) {
    const auto& table = establishedTable();
    for (size_t k = 0; k < kEstablishedCount; ++k) {
        if (table[k] == timing) {
            bytes_[establishedByte(k)] |= establishedMask(k);
            updateChecksum();
            return true;
        }
    }
    return false;
}

bool Edid::copyDetailedTimings(const Edid& other) {
    if (!isValid() || !other.isValid()) return false;
    const uint8_t* source = other.bytes_.data();
    if ((source[54] != 0 || source[55] != 0) && (source[72] != 0 || source[73] != 0)) {
        std::copy(source + 54, source + 90, bytes_.begin() + 54);
    }
    updateChecksum();
    return true;
}

bool Edid::isSingleLink() const {
    const std::vector<Timing> detailed = detailedTimings();
    return detailed.empty() || detailed.front().pixelClock <= QUIL_DMT_SINGLE_LINK_MAX_CLOCK;
}

uint32_t Edid::version() const {
    return bytes_[18] * 100u + bytes_[19];
}

std::array<char, 4> Edid::manufacturer() const {
    const uint8_t b8 = bytes_[8];
    const uint8_t b9 = bytes_[9];
    return {static_cast<char>(((b8 >> 2) & 0x1F) + 64),
            static_cast<char>((((b8 & 3) << 3) | (b9 >> 5)) + 64),
            static_cast<char>((b9 & 0x1F) + 64), '\0'};
}

std::string Edid::productCode() const {
    char text[8];
    std::snprintf(text, sizeof text, "%2x%2x", bytes_[11], bytes_[10]);
    return text;
}

std::string Edid::serialNumber() const {
    const uint32_t serial = bytes_[12] | static_cast<uint32_t>(bytes_[13]) << 8 |
                            static_cast<uint32_t>(bytes_[14]) << 16 |
                            static_cast<uint32_t>(bytes_[15]) << 24;
    return std::to_string(serial);
}

void Edid::updateChecksum() {
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlock - 1; ++i) sum = static_cast<uint8_t>(sum + bytes_[i]);
    bytes_[127] = static_cast<uint8_t>(0x100 - sum);
}

bool Edid::parseIdentity(vorna::logging::BasicLogger& logger, Identity& identity) const {
    if (bytes_.empty() || !isValid()) {
        logger.debug("failed to parse empty or superficially invalid EDID");
        return false;
    }
    identity.version = version();
    identity.manufacturer = manufacturer();
    identity.productCode = productCode();
    identity.serial.clear();
    identity.name.clear();
    bool rangeLimits = false;
    for (size_t offset : kDescriptors) {
        const uint8_t* d = bytes_.data() + offset;
        if (!isDisplayDescriptor(d)) continue;
        if (d[3] == 0xFF) identity.serial = descriptorText(d);
        if (d[3] == 0xFC) identity.name = descriptorText(d);
        if (d[3] == 0xFD) rangeLimits = true;
    }
    if (identity.version >= 104 && (identity.name.empty() || !rangeLimits)) {
        logger.debug(
            "failed to parse EDID due the name being empty or there being no display range "
            "limit block");
        return false;
    }
    if (identity.serial.empty()) identity.serial = serialNumber();
    return true;
}

void logEdid(const Edid& edid, std::unique_ptr<vorna::logging::LoggerBase> logger,
             size_t bytesPerLine) {
    if (!logger || logger->threshold() < 3) return;
    if (bytesPerLine == 0) bytesPerLine = 1;
    const std::string length = std::to_string(edid.bytes().size());
    Edid::Identity identity;
    if (edid.parseIdentity(*logger, identity)) {
        logger->debug(std::string("Logging ") +
                      (edid.isSingleLink() ? "single-link" : "dual-link") + " EDID | Length: " +
                      length + " Name: " + identity.name + " Serial Number: " + identity.serial);
    } else {
        logger->debug("Logging invalid EDID | Length: " + length);
    }
    std::string line;
    size_t inLine = 0;
    for (uint8_t byte : edid.bytes()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", byte);
        line += hex;
        if (++inLine == bytesPerLine) {
            logger->debug("EDID raw data: " + line);
            line.clear();
            inLine = 0;
        }
    }
    if (inLine != 0) logger->debug("EDID raw data: " + line);
}

}  // namespace vorna::display
