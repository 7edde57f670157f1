// libFuzzer target: the HTTPS client's URL parser over URL text built from a broker's or a
// gateway's answers. A URL it accepts gives a request target of one word and a host free of
// control bytes, and parses the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/transport/https_client.h"

namespace {

bool holdsControlByte(const std::string& text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    vorna::transport::ParsedUrl parsed;
    try {
        parsed = vorna::transport::parseUrl(url);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (parsed.target.empty() || holdsControlByte(parsed.target) || holdsControlByte(parsed.host))
        std::abort();
    // A request line's target is one word.
    if (parsed.target.find(' ') != std::string::npos) std::abort();
    const vorna::transport::ParsedUrl again = vorna::transport::parseUrl(url);
    if (again.target != parsed.target || again.host != parsed.host || again.port != parsed.port)
        std::abort();
    return 0;
}
