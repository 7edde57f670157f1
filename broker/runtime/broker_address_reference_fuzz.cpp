// libFuzzer target: broker URLs held against QUrl. Whatever parse_uri accepts of an
// "http://" or "https://" URL that QUrl reads in strict mode names QUrl's host and port. Texts
// only one of the two reads leniently (blanks, junk after the port, bytes outside ASCII) are
// left out: there parse_uri follows the address rules, and IDN names are not converted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/runtime/broker_address.h"
#include "testing/support/reference_url.h"

namespace {

bool printableAscii(const std::string& text) {
    for (const char c : text) {
        if (c <= ' ' || c >= 0x7F) return false;
    }
    return true;
}

bool hasWebScheme(const std::string& text) {
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    if (!hasWebScheme(address) || !printableAscii(address)) return 0;
    std::string hostname, port, protocol;
    if (!vorna::broker::parse_uri(address, hostname, port, protocol)) return 0;
    const auto reference = vorna::testing::referenceAuthority(address);
    if (!reference) return 0;
    if (vorna::testing::onlyTheReferenceReadsAnAddress(hostname, reference->host)) return 0;
    if (!vorna::testing::sameHost(hostname, reference->host)) __builtin_trap();
    const int number = port.empty() ? -1 : std::stoi(port);
    if (number != reference->port) __builtin_trap();
    return 0;
}
