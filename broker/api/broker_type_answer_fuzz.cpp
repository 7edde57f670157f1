// libFuzzer target: the answers to the broker-type probes, read before anything about the
// server is trusted. At most one protocol can claim an answer, and only one that names it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/api/broker_type_finder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const bool vorna = vorna::broker::answer_root_is(body, "vorna-client");
    const bool view = vorna::broker::answer_root_is(body, "broker");
    if (vorna && view) __builtin_trap();
    if (vorna && body.find("<vorna-client") == std::string_view::npos) __builtin_trap();
    if (view && body.find("<broker") == std::string_view::npos) __builtin_trap();
    return 0;
}
