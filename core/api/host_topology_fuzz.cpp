// libFuzzer target: a host topology as the desktop manager reports it (per port x, y, rotation,
// width and height, from the host), then absolute, relative and converted pointer positions
// over it. Checks what the pointer path relies on: at most four reported displays, each a port
// with a width, the desktop size never negative, and relative positions on the 0..65535 scale
// whenever the desktop has a size.
//
// Input: 4 ports of five little-endian 32-bit values, then 4-byte pointer steps (kind byte,
// then x and y bytes scaled up).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/display_topology_exports.h"
#include "core/api/front_managers_fake.h"
#include "core/api/input_senders.h"

namespace {

using namespace vorna::api;

constexpr size_t kPortBytes = 20;
constexpr size_t kTopologyBytes = 4 * kPortBytes;

int32_t read32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

uint32_t gReported = 0;
const vorna_client_host_display* gEntries = nullptr;

void onTopology(uint32_t count, const vorna_client_host_display* entries, void*) {
    gReported = count;
    gEntries = entries;
    if (count > 4) std::abort();
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].width == 0 || entries[i].port < 0 || entries[i].port > 3) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kTopologyBytes) return 0;
    static FakeFrontManagers* managers = new FakeFrontManagers;
    static FakeGlobalClient* client = new FakeGlobalClient;
    static const bool ready = [] {
        (void)vorna_client_display_topology_callback_register(onTopology, nullptr);
        vorna_client_requested_display display{};
        display.width = 1920;
        display.height = 1080;
        vorna_client_display_topology_request(1, &display, 0, 0);
        return true;
    }();
    (void)ready;
    (void)client;

    const std::vector<uint8_t> input(data, data + size);
    HostTopology host{};
    for (size_t port = 0; port < 4; ++port) {
        const uint8_t* p = input.data() + port * kPortBytes;
        host[port] = {read32(p), read32(p + 4), read32(p + 8), read32(p + 12), read32(p + 16)};
    }
    managers->desktop.host = host;
    managers->desktop.desktopCallback(kDesktopEventHostTopology, nullptr);
    const DesktopSize desktop = hostDesktopSize();
    if (desktop.width < 0 || desktop.height < 0) std::abort();

    for (size_t at = kTopologyBytes; at + 4 <= input.size(); at += 4) {
        const int32_t x = int32_t(input[at + 1]) * 257 + int32_t(input[at + 3]);
        const int32_t y = int32_t(input[at + 2]) * 257 - int32_t(input[at + 3]) * 1000;
        switch (input[at] % 3) {
            case 0:
                vorna_client_mouse_send_absolute(x, y, 0, 0);
                break;
            case 1:
                vorna_client_mouse_send_relative(x - 30000, y, 0, 0);
                // With a desktop size the relative form keeps its position on the scale.
                if (desktop.width != 0 && desktop.height != 0 &&
                    (lastPointerPosition().x < 0 || lastPointerPosition().x > 65535 ||
                     lastPointerPosition().y < 0 || lastPointerPosition().y > 65535))
                    std::abort();
                break;
            default:
                (void)vorna_client_mouse_send({x, y, 0, 0, 0});
                break;
        }
    }
    managers->kmp.mice.clear();
    return 0;
}
