// libFuzzer target: a broker's response header block and chunk-size lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/transport/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto status = broker_link::http::parse_status_line(text);
        status.outcome == broker_link::http::StatusLine::kOk && status.status > INT32_MAX) {
        __builtin_trap();  // the status travels as a signed 32-bit number
    }
    broker_link::http::CookieJar jar;
    broker_link::http::read_set_cookies(text, jar);
    for (const auto& [name, value] : jar) {
        // A cookie never reaches past its header line.
        if (name.find("\r\n") != std::string::npos || value.find("\r\n") != std::string::npos) {
            __builtin_trap();
        }
    }
    broker_link::http::content_length(text);
    broker_link::http::is_chunked(text);
    if (auto chunk = broker_link::http::parse_chunk_size(text);
        chunk && *chunk > broker_link::http::kMaxBodyBytes) {
        __builtin_trap();
    }
    return 0;
}
