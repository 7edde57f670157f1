// libFuzzer target: connection links held against QUrl. The address a direct link gives, and
// the host of a connect link's broker, are the host QUrl reads in strict mode from the same
// link. Links only one of the two reads leniently (bytes outside printable ASCII, escapes in
// the host, IPv6 literals, which the direct form's rules split at their first colon) are left
// out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/app/connection_uri.h"
#include "testing/support/reference_url.h"

namespace {

using vorna::testing::onlyTheReferenceReadsAnAddress;
using vorna::testing::referenceAuthority;
using vorna::testing::sameHost;

bool printableAscii(const std::string& text) {
    for (const char c : text) {
        if (c <= ' ' || c >= 0x7F) return false;
    }
    return true;
}

std::string valueOf(const std::vector<std::string>& arguments, const std::string& option) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) return arguments[i + 1];
    }
    return {};
}

bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

void checkDirectLink(const std::string& rest) {
    const auto result = vorna::cmdline::parseLegacyUri(rest, "--address", "--port");
    if (result.error) return;
    const std::string address = valueOf(result.arguments, "--address");
    if (address.front() == '[' || address.find('%') != std::string::npos) return;
    const auto reference = referenceAuthority("quillmar-vorna://" + rest);
    if (!reference) return;
    if (onlyTheReferenceReadsAnAddress(address, reference->host)) return;
    if (!sameHost(address, reference->host)) __builtin_trap();
    const std::string port = valueOf(result.arguments, "--port");
    if (allDigits(port) && std::stoi(port) != reference->port) __builtin_trap();
}

void checkConnectLink(const std::string& rest) {
    const std::string uri = "vorna://" + rest;
    std::string broker = vorna::cmdline::brokerHostFromUri(uri);
    if (broker.empty() || broker.front() == '[') return;
    broker.resize(std::min(broker.size(), broker.find(':')));
    const auto reference = referenceAuthority(uri);
    if (!reference) return;
    if (onlyTheReferenceReadsAnAddress(broker, reference->host)) return;
    if (!sameHost(broker, reference->host)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data), size);
    if (!printableAscii(rest)) return 0;
    checkDirectLink(rest);
    checkConnectLink(rest);
    return 0;
}
