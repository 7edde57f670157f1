// Fuzz target: the EDID description class on arbitrary bytes: construction, the timing
// lists, identity parsing and logging, and the timing additions.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/managers/edid_description.h"

using vorna::display::Edid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        Edid edid(data, size);
        (void)edid.isValid();
        (void)edid.isSingleLink();
        const size_t timings = edid.allTimings().size();
        Edid::Identity identity;
        auto logger = vorna::logging::makeNopLogger();
        (void)edid.parseIdentity(*logger, identity);
        vorna::display::logEdid(edid, vorna::logging::makeNopLogger(), 1 + data[0] % 40);
        const bool wasValid = edid.isValid();
        (void)edid.addStandardTiming(
            Edid::decodeStandardTiming(static_cast<uint16_t>(data[1] << 8 | data[2])));
        (void)edid.addEstablishedTiming(Edid::makeTiming(1024, 768, 70));
        // An edit recomputes the checksum and never drops a timing.
        if (wasValid && !edid.checksumOk()) std::abort();
        if (edid.allTimings().size() < timings) std::abort();
        Edid copy(edid.bytes());
        (void)copy.copyDetailedTimings(edid);
        (void)copy.sameMonitor(edid);
    } catch (const std::runtime_error&) {
        if (size != 0 && size % 128 == 0) std::abort();  // only a bad size may throw
    }
    return 0;
}
