// Receive framing of the TLS stream, driven by a read function.
#include "core/transport/scnet_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/secure_wipe.h"

#define FRAMING_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SCNET, level, code, __VA_ARGS__)

namespace {

constexpr int32_t kHttpFirstStep = 192;
constexpr int32_t kHttpHeaderStep = 200;
constexpr int32_t kHttpLengthStep = 10;
constexpr char kContentLength[] = "Content-Length:";
constexpr size_t kContentLengthChars = sizeof kContentLength - 1;  // 15
constexpr uint32_t kLengthCap = INT32_MAX;                         // larger values read as this

uint8_t* unitBytes(const scnet_framing* f) {
    return scnet_unit_bytes(f->buffer);
}

bool startsHttp(const uint8_t* unit) {
    return std::memcmp(unit, "POST", 4) == 0 || std::memcmp(unit, "HTTP", 4) == 0;
}

// Takes bytes carried over from the previous unit first, then reads. Carried bytes may be a
// signalling frame with key material: the places they leave are wiped.
int readSome(scnet_framing* f, scnet_read_fn read, void* context, uint8_t* to, int length) {
    if (f->carry_length > 0) {
        int n = std::min<int>(length, static_cast<int>(f->carry_length));
        std::memcpy(to, f->carry, static_cast<size_t>(n));
        f->carry_length -= static_cast<uint32_t>(n);
        std::memmove(f->carry, f->carry + n, f->carry_length);
        quil_secure_wipe(f->carry + f->carry_length, static_cast<size_t>(n));
        return n;
    }
    return read(context, to, length, f->state);
}

// Position of `needle` in `text`, ignoring case; npos when absent.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
    auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                          text.end(), needle.begin(), needle.end(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

enum class LengthValue { kValid, kUnparsable, kNegative };

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The field's value: blanks, decimal digits and blanks up to the end of the line, nothing
// else. Digits are summed with a cap, so no value a peer sends can overflow.
LengthValue parseContentLength(std::string_view line, uint32_t* value) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    const bool negative = i < line.size() && line[i] == '-';
    if (negative) ++i;
    const size_t digits = i;
    uint32_t sum = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const uint32_t digit = static_cast<uint32_t>(line[i] - '0');
        sum = sum > (kLengthCap - digit) / 10 ? kLengthCap : sum * 10 + digit;
    }
    if (i == digits) return LengthValue::kUnparsable;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i != line.size()) return LengthValue::kUnparsable;
    *value = sum;
    return negative ? LengthValue::kNegative : LengthValue::kValid;
}

// The total length of an HTTP message whose header block ends at `blank`; 0 after a log
// line when the field's value is unusable.
uint32_t httpTotal(std::string_view text, size_t field, size_t blank) {
    const size_t start = field + kContentLengthChars;
    const size_t lineEnd = text.find("\r\n", start);  // at the latest the empty line's
    uint32_t length = 0;
    switch (parseContentLength(text.substr(start, lineEnd - start), &length)) {
        case LengthValue::kUnparsable:
            FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                        "%s: Value of \"Content-Length:\" was not parseable.", "scnet_recv_pkt");
            return 0;
        case LengthValue::kNegative:
            FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                        "%s: Value of \"Content-Length:\" was negative: %d.", "scnet_recv_pkt",
                        length == kLengthCap ? INT32_MIN : -static_cast<int32_t>(length));
            return 0;
        case LengthValue::kValid:
            break;
    }
    // blank + 4 is within the unit and length at most the cap: no overflow.
    const uint64_t total = static_cast<uint64_t>(blank + 4) + length;
    if (total >= SCNET_UNIT_SIZE) {
        FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                    "%s: Value of \"Content-Length:\" was invalid: %d.", "scnet_recv_pkt",
                    static_cast<int32_t>(length));
        return 0;
    }
    return static_cast<uint32_t>(total);
}

void completeUnit(scnet_framing* f, scnet_data_buf** completed) {
    f->state = SCNET_RX_IDLE;
    f->expected = 0;
    *completed = f->buffer;
    f->buffer = nullptr;
}

// Keeps the bytes past an HTTP message of `total` bytes for the next unit.
void carryRest(scnet_framing* f, uint32_t total) {
    uint8_t* unit = unitBytes(f);
    const uint32_t extra = f->position - total;
    std::memcpy(f->carry, unit + total, extra);
    f->carry_length = extra;
    std::memset(unit + total, 0, extra);
    f->position = total;
}

// One HTTP step after a read; returns 0 to go on, or the failure code.
int32_t httpStep(scnet_framing* f, scnet_data_buf** completed) {
    const uint8_t* unit = unitBytes(f);
    const uint32_t received = f->position;
    std::string_view text(reinterpret_cast<const char*>(unit),
                          strnlen(reinterpret_cast<const char*>(unit), received));
    // Matched without regard to case, as the session-start XML module writes and reads it.
    const size_t field = findNoCase(text, kContentLength);
    const size_t blank =
        field == std::string_view::npos ? std::string_view::npos : text.find("\r\n\r\n", field);
    if (blank != std::string_view::npos) {
        const uint32_t total = httpTotal(text, field, blank);
        if (total == 0) return QUIL_ERR_FAILURE;
        if (total < received) carryRest(f, total);  // the next unit came in the same read
        if (total <= received) {
            completeUnit(f, completed);
            return 0;
        }
        f->expected = static_cast<int32_t>(total - received);
        f->state = SCNET_RX_PAYLOAD;
        return 0;
    }
    if (f->expected > 0) return 0;  // the last read fell short: expect the rest
    const int32_t step = field != std::string_view::npos ? kHttpLengthStep : kHttpHeaderStep;
    if (received + static_cast<uint32_t>(step) > SCNET_UNIT_SIZE) {
        FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                    "%s: After reading %d bytes, \"Content-Length:\" was not found.",
                    "scnet_recv_pkt", static_cast<int>(received));
        return QUIL_ERR_FAILURE;
    }
    f->expected = step;
    return 0;
}

int32_t headerStep(scnet_framing* f) {
    if (f->expected > 0) return 0;
    const uint8_t* unit = unitBytes(f);
    if (std::memcmp(unit, "\0\0\0\0", 4) == 0) {
        // Told as it came, before it is judged: the line shows what a refused header said.
        const uint32_t length = scnet_apdu_length(f->buffer);
        FRAMING_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): This is SSIG -- length=%d", "scnet_recv_pkt",
                    static_cast<int32_t>(length));
        if (length == 0 || length > SCNET_MAX_APDU) {
            FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                        "(%s): Signalling frame length %u is not 1 to %u", "scnet_recv_pkt", length,
                        static_cast<unsigned>(SCNET_MAX_APDU));
            return QUIL_ERR_FAILURE;
        }
        f->expected = static_cast<int32_t>(length);
        f->state = SCNET_RX_PAYLOAD;
        return 0;
    }
    if (startsHttp(unit)) {
        FRAMING_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "This is HTTP");
        f->expected = kHttpFirstStep;
        f->state = SCNET_RX_HTTP;
        return 0;
    }
    const uint32_t word =
        (uint32_t{unit[0]} << 24) | (uint32_t{unit[1]} << 16) | (uint32_t{unit[2]} << 8) | unit[3];
    FRAMING_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                "(%s): Received unexpected start to message: %lx, neither 0 nor HTTP beginning",
                "scnet_recv_pkt", static_cast<unsigned long>(word));
    return QUIL_ERR_FAILURE;
}

int32_t startUnit(scnet_framing* f, quil_rtos_block_pool pool) {
    void* block = nullptr;
    if (quil_rtos_block_pool_get(pool, &block, QUIL_NO_WAIT) != QUIL_OK || block == nullptr) {
        FRAMING_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_MEMORY,
                    "(%s): quil_rtos_block_pool_get failed", "scnet_recv_pkt");
        return QUIL_ERR_NO_MEMORY;
    }
    std::memset(block, 0, sizeof(scnet_data_buf));
    f->buffer = static_cast<scnet_data_buf*>(block);
    f->position = 0;
    f->expected = SCNET_FRAME_HEADER;
    f->state = SCNET_RX_HEADER;
    return 0;
}

}  // namespace

int32_t scnet_framing_step(scnet_framing* f, quil_rtos_block_pool pool, scnet_read_fn read,
                           void* context, scnet_data_buf** completed) {
    *completed = nullptr;
    if (f->state == SCNET_RX_IDLE) {
        int32_t rc = startUnit(f, pool);
        if (rc != 0) return rc;
    }
    if (f->expected > 0) {
        // Never past the unit's end, whatever a header announced; HTTP text keeps room for
        // its terminating zero.
        const uint32_t end = f->state == SCNET_RX_HTTP || startsHttp(unitBytes(f))
                                 ? SCNET_UNIT_SIZE - 1
                                 : SCNET_UNIT_SIZE;
        const int room = static_cast<int>(end - std::min(end, f->position));
        const int ask = std::min(f->expected, room);
        if (ask <= 0) return QUIL_ERR_FAILURE;
        const int got = readSome(f, read, context, unitBytes(f) + f->position, ask);
        if (got < 0) return QUIL_ERR_FAILURE;
        if (got == 0) return 0;
        f->position += static_cast<uint32_t>(std::min(got, ask));
        f->expected -= std::min(got, ask);
    }
    switch (f->state) {
        case SCNET_RX_HEADER:
            return headerStep(f);
        case SCNET_RX_HTTP:
            return httpStep(f, completed);
        case SCNET_RX_PAYLOAD:
            if (f->expected == 0) completeUnit(f, completed);
            return 0;
        case SCNET_RX_IDLE:
            break;
    }
    return 0;
}

void scnet_framing_reset(scnet_framing* f, quil_rtos_block_pool pool) {
    if (scnet_release_unit(pool, f->buffer) != QUIL_OK) {
        FRAMING_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                    "(%s): Failed to return a buffer to the pool", "scnet_framing_reset");
    }
    f->buffer = nullptr;
    f->state = SCNET_RX_IDLE;
    f->expected = 0;
    f->position = 0;
    quil_secure_wipe(f->carry, f->carry_length);  // the rest was wiped as it was taken
    f->carry_length = 0;
}

bool scnet_framing_has_carry(const scnet_framing* f) {
    return f->carry_length > 0;
}
