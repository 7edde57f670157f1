#include "core/imaging/tile/prefilter.h"

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

namespace {

constexpr uint32_t kEscapeBias = 17;
constexpr uint32_t kMaxExpansion = 16;

enum State : uint32_t {
    kLiteral = 0,
    kAfterEscape = 1,
    kNewEscape = 2,
    kDefCount = 3,
    kDefs = 4,
    kRefused = 5  // a definition was refused: nothing is taken until prefilterInit
};

enum EscapeCode : uint8_t {
    kSelf = 0,
    kRestoreIdentity = 1,
    kDropEscape = 2,
    kFirstSeparate = 3,      // 3..19: separate definitions of length code - 2
    kFirstConsecutive = 20,  // 20..36: consecutive definitions of length code - 19
    kPastLastCode = 37
};

// The error texts of the prefilter, logged at the critical level.
namespace message {
constexpr const char* kUnknownEscape = "Prefilter ERROR: Unknown escape code!";
constexpr const char* kBadState = "Prefilter ERROR: Bad state!";
constexpr const char* kOverflow = "Prefilter ERROR: Overwrote end of target memory buffer!";
constexpr const char* kDefinitionTooLong = "Prefilter ERROR: Definition longer than an entry!";
constexpr const char* kPastLastEntry = "Prefilter ERROR: Definition past the last entry!";
constexpr const char* kRefusedEarlier = "Prefilter ERROR: Dictionary lost to a refused definition!";
}  // namespace message

size_t fail(const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                            "%s", text);
    return 0;
}

// A definition that does not fit the dictionary is malformed data: no expansion could hold
// it, so the slice is refused rather than decoded with a raster of nothing. The host's
// dictionary after the refused bytes is unknown, so later calls are refused as well until the
// band's reset re-initialises the state; the half-made definition is dropped so that no
// later byte can be stored through it.
[[noreturn]] void refuse(PrefilterState& s, const char* text) {
    s.state = kRefused;
    s.def_len = 0;
    s.def_count = 0;
    s.def_entry = -1;
    s.def_pos = 0;
    fail(text);
    raiseDecodeError(where::kPrefilter, check::kDefinitionOutsideDictionary);
}

void startDefinition(PrefilterState& s, uint32_t entry) {
    s.def_entry = static_cast<int32_t>(entry);
    const bool is_escape = static_cast<int32_t>(entry) == s.escape;
    s.entries[entry].length = static_cast<uint8_t>(s.def_len + (is_escape ? kEscapeBias : 0));
    s.def_pos = 0;
}

// The output of one call: expansions go in while they fit.
class Sink {
public:
    Sink(uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool emit(const uint8_t* bytes, size_t n) {
        if (n > size_ - used_) return false;
        for (size_t i = 0; i < n; ++i) data_[used_ + i] = bytes[i];
        used_ += n;
        return true;
    }
    size_t used() const { return used_; }

private:
    uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

// The byte after an escape: the escape's own expansion, a dictionary reset, the escape
// dropped, or the start of definitions. Returns the failure text, or null.
const char* afterEscape(PrefilterState& s, uint8_t b, Sink& out) {
    // The dictionary reset keeps the state but drops the escape: the escape's own expansion
    // and dropping it then name no entry.
    if ((b == kSelf || b == kDropEscape) && s.escape < 0) return message::kBadState;
    if (b == kSelf) {
        const PrefilterEntry& e = s.entries[static_cast<uint32_t>(s.escape)];
        if (!out.emit(e.expansion.data(), e.length - kEscapeBias)) return message::kOverflow;
        s.state = kLiteral;
    } else if (b == kRestoreIdentity) {
        prefilterResetDictionary(s);
        s.state = kNewEscape;
    } else if (b == kDropEscape) {
        s.entries[static_cast<uint32_t>(s.escape)].length -= kEscapeBias;
        s.state = kNewEscape;
    } else if (b >= kFirstSeparate && b < kPastLastCode) {
        const bool consecutive = b >= kFirstConsecutive;
        s.def_len = consecutive ? b - (kFirstConsecutive - 1u) : b - (kFirstSeparate - 1u);
        if (s.def_len > kMaxExpansion) refuse(s, message::kDefinitionTooLong);
        s.def_consecutive = consecutive;
        s.state = kDefCount;
    } else {
        return message::kUnknownEscape;
    }
    return nullptr;
}

// One byte of the definitions: the entry to define, or the next byte of its expansion.
void takeDefinitionByte(PrefilterState& s, uint8_t b) {
    if (s.def_entry < 0) {
        startDefinition(s, b);
        return;
    }
    s.entries[static_cast<uint32_t>(s.def_entry)].expansion[s.def_pos++] = b;
    if (s.def_pos < s.def_len) return;
    if (--s.def_count == 0) {
        s.state = kLiteral;
    } else if (s.def_consecutive) {
        if (s.def_entry == 255) refuse(s, message::kPastLastEntry);
        startDefinition(s, static_cast<uint32_t>(s.def_entry) + 1);
    } else {
        s.def_entry = -1;
    }
}

}  // namespace

void prefilterResetDictionary(PrefilterState& state) {
    for (uint32_t i = 0; i < 256; ++i) {
        state.entries[i].index = static_cast<uint8_t>(i);
        state.entries[i].length = 1;
        state.entries[i].expansion[0] = static_cast<uint8_t>(i);
    }
    state.escape = -1;
}

void prefilterInit(PrefilterState& state) {
    state = PrefilterState{};
    prefilterResetDictionary(state);
    state.state = kNewEscape;
}

size_t prefilter(PrefilterState& s, const uint8_t* src, size_t src_len, uint8_t* dst,
                 size_t dst_len) {
    Sink out(dst, dst_len);
    for (size_t i = 0; i < src_len; ++i) {
        const uint8_t b = src[i];
        switch (s.state) {
            case kLiteral: {
                const PrefilterEntry& e = s.entries[b];
                if (e.length > kMaxExpansion) {
                    s.state = kAfterEscape;
                } else if (!out.emit(e.expansion.data(), e.length)) {
                    return fail(message::kOverflow);
                }
                break;
            }
            case kAfterEscape:
                if (const char* failure = afterEscape(s, b, out)) return fail(failure);
                break;
            case kNewEscape:
                s.escape = b;
                s.entries[b].length = static_cast<uint8_t>(s.entries[b].length + kEscapeBias);
                s.state = kLiteral;
                break;
            case kDefCount:
                // A count of 0 is not "none": the count runs down past 0, so definitions go
                // on (bounded by the entries and their 16 bytes).
                s.def_count = b;
                s.def_entry = -1;
                s.state = kDefs;
                break;
            case kDefs:
                takeDefinitionByte(s, b);
                break;
            case kRefused:
                refuse(s, message::kRefusedEarlier);
            default:
                return fail(message::kBadState);
        }
    }
    return out.used();
}

}  // namespace vorna::imaging::tile
