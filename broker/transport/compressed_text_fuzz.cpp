// libFuzzer target: compressed texts as the region table's cache file holds them. Whatever
// inflates must compress and inflate back to itself, and a bound on the text gives either
// the whole text or nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "broker/transport/compressed_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    const std::string text = broker_link::decompress_to_string(input);
    if (!text.empty() &&
        broker_link::decompress_to_string(broker_link::compress_string(text)) != text)
        __builtin_trap();
    const size_t bound = size == 0 ? 0 : data[0] * size_t{64};
    const std::string bounded = broker_link::decompress_to_string(input, bound);
    if (bounded != (text.size() <= bound ? text : std::string())) __builtin_trap();
    return 0;
}
