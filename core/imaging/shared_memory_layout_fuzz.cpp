// libFuzzer target: the bytes of a shared-memory segment as another process left them. The
// header check must refuse anything it cannot vouch for; a segment it accepts is read, and
// written, block by block without leaving the segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/imaging/shared_memory_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's size, so any read past the segment is caught.
    std::unique_ptr<uint8_t[]> segment(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(segment.get(), data, size);

    ipc::SegmentHeader header{};
    if (ipc::checkSegmentHeader(segment.get(), size, header) != ipc::SegmentProblem::None) {
        return 0;
    }
    const ipc::SegmentView view(segment.get(), header);
    const uint32_t blocks = header.blockCount < 64 ? header.blockCount + 1 : 64;
    const uint8_t extra[5] = {1, 2, 3, 4, 5};
    for (uint32_t id = 0; id < blocks; ++id) {
        uint64_t length = 0;
        view.size(id, length);
        if (length > header.blockCapacity) std::abort();
        std::vector<uint8_t> out;
        uint64_t count = 0;
        view.read(id, 0, 0, out, count);
        view.read(id, 1, 3, out, count);
        if (out.size() > 2 * header.blockCapacity) std::abort();
        view.append(id, extra, sizeof extra);
        view.clear(id);
        view.claim(id);
        view.release(id);
    }
    return 0;
}
