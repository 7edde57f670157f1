// libFuzzer target: touch points as the application hands them to vorna_client_touch_send (a
// count, each point's fields and its own list of options, any kinds), turned into the
// keyboard/mouse manager's touch event. Checks what the manager relies on: above 12 points
// nothing is queued, else one event whose points are the application's, each with only the
// options of kinds 0 to 3, at most the 10 a point has room for, in the order given.
//
// Input: a count byte (0..15), then per point id (4 bytes), x, y (2 each), state and option
// count (1 each); then per option a kind byte (taken as -2..13) and a value (4 bytes). A point
// whose option count byte has its top bit set passes a null option list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/front_managers_fake.h"
#include "core/api/input_senders.h"

namespace {

using namespace vorna::api;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Past the end the input reads as zeros.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word(size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint32_t{byte()} << (8 * i);
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Point {
    vorna_client_touch_point point{};
    std::vector<vorna_client_touch_option> options;
    bool nullOptions = false;
};

uint16_t expectedState(int32_t state) {
    switch (state) {
        case 1:
            return 9;
        case 2:
            return 10;
        case 3:
            return 4;
        default:
            return 0;
    }
}

void checkPoint(const Point& given, const quil_kmp_touch_point& sent) {
    const vorna_client_touch_point& p = given.point;
    if (sent.id != p.id || sent.x != p.x || sent.y != p.y || sent.state != expectedState(p.state))
        std::abort();
    std::vector<vorna_client_touch_option> kept;
    if (!given.nullOptions) {
        for (const vorna_client_touch_option& option : given.options) {
            if (option.kind >= 0 && option.kind <= 3 && kept.size() < kKmpTouchOptions)
                kept.push_back(option);
        }
    }
    if (sent.option_count != kept.size()) std::abort();
    for (size_t i = 0; i < kept.size(); ++i) {
        if (sent.options[i].kind != kept[i].kind || sent.options[i].value != kept[i].value)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static FakeFrontManagers* managers = new FakeFrontManagers;
    static FakeGlobalClient* client = new FakeGlobalClient;
    (void)client;

    Reader in(data, size);
    const uint32_t count = in.byte() % 16;
    std::vector<Point> points(count);
    for (Point& p : points) {
        p.point.id = static_cast<int32_t>(in.word(4));
        p.point.x = static_cast<uint16_t>(in.word(2));
        p.point.y = static_cast<uint16_t>(in.word(2));
        p.point.state = static_cast<int8_t>(in.byte());
        const uint8_t options = in.byte();
        p.nullOptions = (options & 0x80) != 0;
        p.point.option_count = options & 0x7F;
        // The list holds exactly the options the count claims: the export may read them all.
        for (uint16_t i = 0; i < p.point.option_count; ++i) {
            const int32_t kind = static_cast<int32_t>(in.byte() % 16) - 2;
            p.options.push_back({kind, static_cast<int32_t>(in.word(4))});
        }
    }
    std::vector<vorna_client_touch_point> records;
    for (Point& p : points) {
        p.point.options = p.nullOptions ? nullptr : p.options.data();
        records.push_back(p.point);
    }

    managers->kmp.touches.clear();
    vorna_client_touch_send(count, records.empty() ? nullptr : records.data());
    const std::vector<quil_kmp_touch_event>& sent = managers->kmp.touches;
    if (count > kVornaClientMaxTouchPoints) {
        if (!sent.empty()) std::abort();
        return 0;
    }
    if (sent.size() != 1 || sent[0].count != count) std::abort();
    for (uint32_t i = 0; i < count; ++i) checkPoint(points[i], sent[0].points[i]);
    return 0;
}
