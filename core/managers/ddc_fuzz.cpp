// Fuzz target: a monitor's stored EDID as the local displays hand it over (any length),
// read through the port look-up. The result is 0, -500 or -512, and only 128 bytes are kept.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/managers/ddc.h"
#include "core/managers/edid.h"
#include "platform/local_displays_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorna::platform::FakeLocalDisplays fake;
    fake.displayList = {vorna::platform::FakeLocalDisplays::display("DP-1", 0, 0, 1920, 1080)};
    fake.edids["DP-1"] = std::vector<uint8_t>(data, data + size);
    vorna::platform::ScopedProvider<vorna::platform::ILocalDisplays> installed(fake);
    uint8_t out[QUIL_DDC_EDID_SIZE];
    const quil_result result = quil_ddc_get_edid(0, out);
    if (result != QUIL_OK && result != QUIL_ERR_FAILURE && result != QUIL_ERR_EDID_CHECKSUM) {
        std::abort();
    }
    for (uint32_t i = QUIL_EDID_BLOCK_SIZE; i < QUIL_DDC_EDID_SIZE; ++i) {
        if (out[i] != 0) std::abort();
    }
    return 0;
}
