// libFuzzer target: the version attribute of a broker's answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/protocol/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto version =
        vorna::broker::Version::parse(std::string(reinterpret_cast<const char*>(data), size));
    // A parsed version always prints back as a text that parses to the same major and minor.
    if (version) {
        auto again = vorna::broker::Version::parse(version->envelopeText());
        if (!again || again->major != version->major || again->minor != version->minor)
            __builtin_trap();
    }
    return 0;
}
