// libFuzzer target: a client's HELLO as the test host reads and checks it. No input may crash
// the reader or leave a text unterminated in the record it fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "testing/host/hello_stanza.h"

namespace {
void quiet(int32_t, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        quil_xml_hooks hooks = *quil_xml_system_hooks();
        hooks.log = quiet;
        return quil_xml_init(&hooks) == 0;
    }();
    if (!ready) std::abort();
    int32_t type = 0;
    quil_xml_hello_info info{};
    if (quil_xml_parse_hello(reinterpret_cast<const char*>(data), size, &type, &info) != 0)
        return 0;
    if (strnlen(info.version, sizeof info.version) == sizeof info.version ||
        strnlen(info.server_name, sizeof info.server_name) == sizeof info.server_name ||
        info.mitm_count > QUIL_XML_MAX_MITM) {
        std::abort();
    }
    static const char kTag[] =
        "SCS1AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"
        "AAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISJa"
        "ZGVmZ2hpamts";  // the session of the seed HELLO
    (void)quil_xml_validate_hello(&info, kTag);
    return 0;
}
