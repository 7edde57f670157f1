// Fuzz target: the EDID description class on arbitrary bytes: construction, the timing
// lists, identity parsing and logging, and the timing additions.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/managers/edid_description.h"

using vorna::display::Edid;

namespace {

bool listsMode(const std::vector<Edid::Timing>& timings, const Edid::Timing& wanted) {
    for (const Edid::Timing& t : timings) {
        if (t.hActive == wanted.hActive && t.vActive == wanted.vActive &&
            t.refreshRate() == wanted.refreshRate()) {
            return true;
        }
    }
    return false;
}

}  // namespace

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
        const Edid::Timing standard =
            Edid::decodeStandardTiming(static_cast<uint16_t>(data[1] << 8 | data[2]));
        if (edid.addStandardTiming(standard) && !listsMode(edid.standardTimings(), standard)) {
            std::abort();  // an added timing reads back as its own size and refresh
        }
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
