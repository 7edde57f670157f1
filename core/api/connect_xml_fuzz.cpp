// libFuzzer target: reads a connect text as vorna_client_connect_v2 does and checks what
// callers rely on: no crash however deep or odd the text, target fields that are C strings of
// well-formed UTF-8 without hidden cuts, and a working copy wiped whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/api/connect_xml.h"
#include "core/runtime/bounded_string.h"
#include "core/runtime/utf_convert.h"

namespace {

template <size_t N>
void checkField(const char (&field)[N]) {
    const size_t length = strnlen(field, N);
    if (length == N) std::abort();  // every field keeps its terminator
    const uint8_t* firstBad = nullptr;
    if (quil_util_utf8_validate(reinterpret_cast<const uint8_t*>(field), length, &firstBad) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorna_safe_api_set_str_handler(nullptr);  // a field too long is an expected outcome here
    // Exactly the input's bytes, so a read past the end is caught.
    std::vector<char> input(data, data + size);
    vorna::api::ConnectXml xml;
    std::vector<char> workingCopy;
    const auto status =
        vorna::api::parseConnectXml(std::string_view(input.data(), input.size()), xml, workingCopy);
    for (char c : workingCopy) {
        if (c != '\0') std::abort();  // the copy may have held the broker key
    }
    if (status != vorna::api::ConnectXmlStatus::ok) return 0;
    if (xml.gatewaysXml.find('\0') != std::string::npos) std::abort();
    if (xml.gatewayCount != 0 && xml.gatewaysXml.empty()) std::abort();
    if (xml.target) {
        const vorna_client_connect_record& record = *xml.target;
        checkField(record.ip_address);
        checkField(record.hostname);
        checkField(record.sni);
        checkField(record.port);
        checkField(record.session_id);
        checkField(record.connect_tag);
    }
    return 0;
}
