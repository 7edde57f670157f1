// libFuzzer target: reads a gateway list as the production library does with the <gateways>
// element of a connect text, and checks what the locator relies on: no crash however deep or
// odd the text, a refused text leaves no groups, and every group read holds a gateway whose
// group name is its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/gateway_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool keepDuplicates = (data[0] & 1) != 0;
    // Exactly the input's bytes, so a read past the end is caught.
    const std::vector<char> input(data + 1, data + size);
    vorna::session::SessionGatewayList list;
    std::string error;
    const bool read = vorna::session::readGatewayList(std::string_view(input.data(), input.size()),
                                                      keepDuplicates, list, error);
    if (!read && (!list.empty() || error.empty())) std::abort();
    for (const vorna::session::SessionGatewayEntry& entry : list) {
        if (entry.gateways.empty()) std::abort();
    }
    for (const vorna::transport::GatewayGroup& group : vorna::session::toGatewayGroups(list)) {
        for (const vorna::transport::TargetConnectionParameters& gateway : group.gateways) {
            if (gateway.group != group.id || gateway.sessionEndpoint) std::abort();
        }
    }
    return 0;
}
