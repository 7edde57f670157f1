// Edid: a value object that owns a copy of EDID bytes, lists the timings they declare as
// uniform records, adds established and standard timings, parses the monitor's identity and
// writes the EDID to a logger. Timings it creates come from the CVT generator (reduced
// blanking version 1). Not synchronised; the established timing table is built once, on
// first use, and is read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/logger.h"

namespace vorna::display {

class Edid {
public:
    struct Timing {
        uint32_t pixelClock = 0;  // Hz
        uint32_t hActive = 0;
        uint32_t vActive = 0;
        uint32_t hSyncStart = 0;
        uint32_t hSyncEnd = 0;
        uint32_t hTotal = 0;
        uint32_t hBorder = 0;
        uint32_t vSyncStart = 0;
        uint32_t vSyncEnd = 0;
        uint32_t vTotal = 0;
        uint32_t vBorder = 0;
        uint32_t imageWidthMm = 0;
        uint32_t imageHeightMm = 0;

        bool operator==(const Timing&) const = default;
        // Pixel clock over total pixels per frame, rounded; 0 for an empty timing.
        uint32_t refreshRate() const;
        // High byte (h active / 8) - 31, low byte aspect << 6 | (refresh - 60).
        uint16_t standardTimingCode() const;
    };

    struct Identity {
        std::array<char, 4> manufacturer{};  // three letters and a NUL
        std::string productCode;
        std::string serial;
        std::string name;
        uint32_t version = 0;  // version x 100 + revision
    };

    // Throws std::runtime_error when the size is 0 or not a multiple of 128.
    Edid(const uint8_t* bytes, size_t length);
    explicit Edid(std::vector<uint8_t> bytes);
    static void validateSize(const std::vector<uint8_t>& bytes);

    // The CVT reduced-blanking timing of a mode, borders and image size 0.
    static Timing makeTiming(uint32_t width, uint32_t height, uint32_t refresh);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

    bool isValid() const;  // header and checksum of the base block
    bool checksumOk() const;
    // The same monitor: equal 128-byte EDIDs apart from serial number and checksum.
    bool sameMonitor(const Edid& other) const;

    std::vector<Timing> detailedTimings() const;
    std::vector<Timing> establishedTimings() const;
    std::vector<Timing> standardTimings() const;
    std::vector<Timing> allTimings() const;  // established, standard, detailed
    static Timing decodeStandardTiming(uint16_t code);

    // True when the timing is listed already or was written into the first empty slot; false
    // when no slot is empty or its code would read back with another size or refresh.
    bool addStandardTiming(const Timing& timing);
    // True after setting the bit of the equal established timing; false when none is equal.
    bool addEstablishedTiming(const Timing& timing);
    // Takes descriptors 1 and 2 from `other` when both EDIDs are valid.
    bool copyDetailedTimings(const Edid& other);
    bool isSingleLink() const;

    bool parseIdentity(vorna::logging::BasicLogger& logger, Identity& identity) const;
    uint32_t version() const;
    std::array<char, 4> manufacturer() const;
    std::string productCode() const;
    std::string serialNumber() const;
    void updateChecksum();

private:
    std::vector<uint8_t> bytes_;
};

// Writes the EDID at debug level: an identity line, then the bytes in hexadecimal,
// `bytesPerLine` (at least 1) to a line. Nothing without a logger.
void logEdid(const Edid& edid, std::unique_ptr<vorna::logging::LoggerBase> logger,
             size_t bytesPerLine);

}  // namespace vorna::display
