// libFuzzer target: a host's answer on the signalling connection, as the client reads it:
// classified, then read as VERSION (and checked against a tag) and as FAIL. No input may
// crash a reader or leave a text unterminated in the records it fills. The input's first
// bytes are also the server name of a HELLO: one that is written must read back, through an
// XML parser as the host has, as the very name given.
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/transport/sig_stanzas.h"

namespace {

void quiet(int32_t, const char*) {}

void requireTerminated(const char* text, size_t size) {
    if (strnlen(text, size) == size) std::abort();
}

// The serverName the body of a HELLO message gives an XML parser; aborts when it does not parse.
std::string serverNameRead(const char* message) {
    const char* body = std::strstr(message, "\r\n\r\n");
    if (body == nullptr) std::abort();
    body += 4;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        XML_ParserFree);
    std::string name;
    XML_SetUserData(parser.get(), &name);
    XML_SetStartElementHandler(parser.get(),
                               [](void* out, const XML_Char* element, const XML_Char** attributes) {
                                   if (std::strcmp(element, "SESSION") != 0) return;
                                   for (size_t i = 0; attributes[i] != nullptr; i += 2) {
                                       if (std::strcmp(attributes[i], "serverName") == 0) {
                                           *static_cast<std::string*>(out) = attributes[i + 1];
                                       }
                                   }
                               });
    if (XML_Parse(parser.get(), body, static_cast<int>(std::strlen(body)), 1) != XML_STATUS_OK) {
        std::abort();
    }
    return name;
}

void checkHelloWith(const uint8_t* data, size_t size) {
    quil_xml_hello_info info{};
    info.session_id[0] = 1;
    info.thumbprint_hash[0] = 1;
    std::memcpy(info.server_name, data, std::min(size, sizeof info.server_name - 1));
    static char message[4024];
    if (quil_xml_create_hello(&info, "SCS1-fuzz-tag", message, sizeof message) != 0) return;
    if (serverNameRead(message) != info.server_name) std::abort();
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
    // XML found, and only then, is framing kind 3, however it was framed.
    if ((framing == QUIL_XML_FRAMING_XML) != (start != nullptr)) std::abort();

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
    checkHelloWith(data, size);
    return 0;
}
