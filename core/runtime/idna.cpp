#include "core/runtime/idna.h"

#include <cstring>
#include <limits>
#include <memory>

#include "core/runtime/utf_convert.h"

namespace {

constexpr uint64_t kBase = 36;
constexpr uint64_t kTMin = 1;
constexpr uint64_t kTMax = 26;
constexpr uint64_t kSkew = 38;
constexpr uint64_t kDamp = 700;
constexpr uint64_t kInitialBias = 72;
constexpr uint64_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr char kAcePrefix[] = "xn--";
constexpr uint64_t kAcePrefixLength = sizeof kAcePrefix - 1;

char digitChar(uint64_t digit) {
    return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

uint64_t adapt(uint64_t delta, uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

class Output {
public:
    Output(char* data, uint64_t capacity) : data_(data), capacity_(capacity) {}
    bool hasRoom() const { return used_ < capacity_; }
    bool put(char c) {
        if (!hasRoom()) return false;
        data_[used_++] = c;
        return true;
    }
    uint64_t used() const { return used_; }

private:
    char* data_;
    uint64_t capacity_;
    uint64_t used_ = 0;
};

bool putVariableInteger(Output& out, uint64_t q, uint64_t bias) {
    for (uint64_t k = kBase;; k += kBase) {
        const uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        if (!out.put(digitChar(t + (q - t) % (kBase - t)))) return false;
        q = (q - t) / (kBase - t);
    }
    return out.put(digitChar(q));
}

struct Encoding {
    int32_t status;
    uint64_t written;
    bool complete;  // false when the output filled up first
};

struct Basic {
    uint64_t count;  // basic code points written
    bool complete;   // false when the output filled up first
};

// The basic code points come first, unchanged, then the delimiter when there were any.
Basic putBasic(Output& out, const uint32_t* input, uint64_t count) {
    uint64_t basic = 0;
    bool complete = true;
    for (uint64_t i = 0; i < count && complete; ++i) {
        if (input[i] < kInitialN) {
            complete = out.put(static_cast<char>(input[i]));
            basic += complete ? 1 : 0;
        }
    }
    if (complete && basic > 0) complete = out.put(kDelimiter);
    return {basic, complete};
}

// The smallest code point of the input at or above n.
uint64_t smallestFrom(const uint32_t* input, uint64_t count, uint64_t n) {
    uint64_t m = std::numeric_limits<uint64_t>::max();
    for (uint64_t i = 0; i < count; ++i) {
        if (input[i] >= n && input[i] < m) m = input[i];
    }
    return m;
}

Encoding punycode(const uint32_t* input, uint64_t count, char* output, uint64_t capacity) {
    Output out(output, capacity);
    const Basic basic = putBasic(out, input, count);
    bool complete = basic.complete;

    // Each round encodes every occurrence of the next smallest code point not yet handled.
    uint64_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic.count;
    while (complete && handled < count) {
        if (!out.hasRoom()) {
            complete = false;
            break;
        }
        const uint64_t m = smallestFrom(input, count, n);
        if (m - n > (std::numeric_limits<uint64_t>::max() - delta) / (handled + 1)) {
            return {QUIL_PUNYCODE_OVERFLOW, out.used(), false};
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint64_t i = 0; i < count && complete; ++i) {
            if (input[i] < n && ++delta == 0) return {QUIL_PUNYCODE_OVERFLOW, out.used(), false};
            if (input[i] != n) continue;
            complete = putVariableInteger(out, delta, bias);
            bias = adapt(delta, handled + 1, handled == basic.count);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return {QUIL_PUNYCODE_SUCCESS, out.used(), complete};
}

struct Label {
    quil_result result;
    uint64_t length;  // without the terminator
    bool cut;         // the label filled the room and was cut short
};

// Converts one label into output (room bytes with the terminator). Non-ASCII labels need room
// for "xn--", one digit and the terminator.
Label convertLabel(const char* label, uint64_t labelBytes, char* output, uint64_t room) {
    const auto codePoints = std::make_unique<uint32_t[]>(labelBytes + 1);
    uint64_t count = labelBytes + 1;
    if (vorna::utf::utf8ToCodePoints(reinterpret_cast<const uint8_t*>(label), labelBytes,
                                     codePoints.get(), &count) != vorna::utf::Status::Complete) {
        return {QUIL_ERR_FAILURE, 0, false};
    }
    if (count == labelBytes) {  // all ASCII
        const uint64_t copied = labelBytes < room ? labelBytes : room - 1;
        // An empty label may come without text; memcpy takes no null source, not even for 0.
        if (copied != 0) std::memcpy(output, label, copied);
        output[copied] = '\0';
        return {copied == labelBytes ? QUIL_OK : QUIL_ERR_NO_ROOM, copied, copied != labelBytes};
    }
    if (room <= kAcePrefixLength + 1) return {QUIL_ERR_NO_ROOM, 0, false};
    std::memcpy(output, kAcePrefix, kAcePrefixLength);
    const Encoding encoding =
        punycode(codePoints.get(), count, output + kAcePrefixLength, room - kAcePrefixLength - 1);
    output[kAcePrefixLength + encoding.written] = '\0';
    const uint64_t length = kAcePrefixLength + encoding.written;
    if (encoding.status != QUIL_PUNYCODE_SUCCESS) return {QUIL_ERR_FAILURE, length, false};
    return {encoding.complete ? QUIL_OK : QUIL_ERR_NO_ROOM, length, !encoding.complete};
}

}  // namespace

int32_t quil_util_punycode_encode(const uint32_t* codePoints, uint64_t count, char* output,
                                  uint64_t* capacity) {
    if (capacity == nullptr || (codePoints == nullptr && count != 0) ||
        (output == nullptr && *capacity != 0)) {
        return QUIL_PUNYCODE_BAD_INPUT;
    }
    const Encoding encoding = punycode(codePoints, count, output, *capacity);
    if (encoding.status == QUIL_PUNYCODE_SUCCESS) *capacity = encoding.written;
    return encoding.status;
}

quil_result quil_util_label_to_punycode(uint64_t labelBytes, const char* label, uint64_t* capacity,
                                        char* output) {
    if (capacity == nullptr || *capacity == 0 || output == nullptr ||
        (label == nullptr && labelBytes != 0)) {
        return QUIL_ERR_FAILURE;
    }
    // A label that does not fit is an error: a cut name would name another host.
    const Label converted = convertLabel(label, labelBytes, output, *capacity);
    if (converted.result == QUIL_OK) *capacity = converted.length;
    return converted.result;
}

quil_result quil_util_hostname_to_idna(const char* name, uint64_t* capacity, char* output) {
    if (name == nullptr || capacity == nullptr || *capacity == 0 || output == nullptr)
        return QUIL_ERR_FAILURE;
    uint64_t remaining = *capacity;
    char* out = output;
    const char* label = name;
    for (const char* dot; (dot = std::strchr(label, '.')) != nullptr; label = dot + 1) {
        const Label converted =
            convertLabel(label, static_cast<uint64_t>(dot - label), out, remaining);
        if (converted.result != QUIL_OK && !converted.cut) return converted.result;
        // A label cut short filled the room up to the last byte, so its dot exhausts the room.
        out[converted.length] = '.';
        out += converted.length + 1;
        remaining -= converted.length + 1;
        if (remaining == 0) {
            output[*capacity - 1] = '\0';
            return QUIL_ERR_FAILURE;
        }
    }
    uint64_t lastLength = remaining;
    const quil_result result =
        quil_util_label_to_punycode(std::strlen(label), label, &lastLength, out);
    if (result == QUIL_OK) *capacity = (*capacity - remaining) + lastLength + 1;
    return result;
}
