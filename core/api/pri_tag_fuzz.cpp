// libFuzzer target: a session tag as the broker or a connect text hands it over, read into a
// PRI context, and its fields read on their own. Byte 0 bit 0 says whether the session is
// brokered; the rest is the tag. A tag is accepted or refused; no read may pass its end, and
// every text the context keeps stays terminated within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/api/pri.h"

namespace {

template <size_t N>
void requireTerminated(const char (&text)[N]) {
    if (std::memchr(text, '\0', N) == nullptr) std::abort();
}

// The raw decoder over exactly the input's bytes, with room too small and room enough.
void decodeRaw(const uint8_t* data, size_t size) {
    const std::vector<char> text(data, data + size);
    const char* chars = text.empty() ? "" : text.data();
    std::vector<uint8_t> out(size);
    for (const size_t room : {size_t{0}, size / 2, size}) {
        const int32_t n = quil_pri_base64_decode(chars, size, out.data(), room);
        if (n > static_cast<int32_t>(room)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool brokered = (data[0] & 1) != 0;
    decodeRaw(data + 1, size - 1);

    // A terminated copy exactly as long as the tag, so a read past the end is caught.
    std::vector<char> tag(data + 1, data + size);
    tag.push_back('\0');

    auto ctxt = std::make_unique<quil_pri_ctxt>();
    std::memset(ctxt.get(), 0, sizeof *ctxt);
    if (quil_pri_client_set_tag(ctxt.get(), tag.data(), brokered) == 0) {
        requireTerminated(ctxt->received_tag);
        requireTerminated(ctxt->session_id_text);
        if (ctxt->scramble_values_valid == 0 && ctxt->session_flags != (brokered ? 1 : 0))
            std::abort();
    }

    uint8_t value_a[QUIL_PRI_SCRAMBLE_VALUE_SIZE];
    uint8_t value_b[QUIL_PRI_SCRAMBLE_VALUE_SIZE];
    char session_id[QUIL_PRI_TAG_V1_SESSION_ID_CHARS + 1];
    if (quil_util_parse_version_1_tag(tag.data(), value_a, value_b, session_id) == 0)
        requireTerminated(session_id);
    uint8_t session_id_value[QUIL_PRI_SESSION_ID_VALUE_SIZE];
    uint8_t verification[QUIL_PRI_PEER_VERIFICATION_SIZE];
    uint16_t flags = 0;
    (void)parse_miren_session_tag(tag.data(), session_id_value, verification, &flags);
    if ((flags & ~QUIL_PRI_SESSION_FLAGS_MASK) != 0) std::abort();

    char redacted[QUIL_PRI_REDACTED_SIZE];
    quil_pri_redact(tag.data(), redacted);
    requireTerminated(redacted);
    return 0;
}
