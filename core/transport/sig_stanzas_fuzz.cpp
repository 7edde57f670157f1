// libFuzzer target: a host's answer on the signalling connection, as the client reads it:
// classified, then read as VERSION (and checked against a tag) and as FAIL. No input may
// crash a reader or leave a text unterminated in the records it fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/transport/sig_stanzas.h"

namespace {

void quiet(int32_t, const char*) {}

void requireTerminated(const char* text, size_t size) {
    if (strnlen(text, size) == size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        quil_xml_hooks hooks = *quil_xml_system_hooks();
        hooks.log = quiet;
        return quil_xml_init(&hooks) == 0;
    }();
    if (!ready) std::abort();
    const char* text = reinterpret_cast<const char*>(data);
    int32_t framing = 0, type = 0;
    const char* start = nullptr;
    quil_xml_get_stanza_type(text, size, &framing, &type, &start);
    if (start != nullptr && (start < text || start >= text + size)) std::abort();

    quil_xml_version_info version{};
    if (quil_xml_parse_version(text, size, &type, &version) == 0) {
        requireTerminated(version.requested_version, sizeof version.requested_version);
        requireTerminated(version.negotiated_version, sizeof version.negotiated_version);
        if (version.mitm_count > QUIL_XML_MAX_MITM) std::abort();
        (void)quil_xml_validate_version(&version, "SCS1-fuzz-tag");
    }
    quil_xml_fail_info fail{};
    if (quil_xml_parse_fail(text, size, &type, &fail) == 0) {
        requireTerminated(fail.reason, sizeof fail.reason);
        if (fail.failure_code == 0 || fail.mitm_count > QUIL_XML_MAX_MITM) std::abort();
    }
    return 0;
}
