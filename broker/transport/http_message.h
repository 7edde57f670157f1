// The HTTP/1.1 text of a broker exchange: the POST request, written header by header in a
// fixed order, and the pieces of a response the reader needs (status, cookies, body length,
// chunk sizes). Pure functions; the exchange itself lives in HttpsXmlClient.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "broker/runtime/secure_string.h"

namespace broker_link::http {

using vorna::broker::SecureString;

// A broker answers with a few kilobytes; these bound what a broken or hostile peer can make
// the client hold.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr size_t kMaxChunkLineBytes = 4 * 1024;

// The values are broker session cookies (JSESSIONID): they are wiped when dropped or replaced.
using CookieJar = std::map<std::string, SecureString>;

struct PostRequest {
    std::string_view path;
    std::string_view host;           // without brackets for an IPv6 literal: they are added
    std::string_view client_log_id;  // no Client-Log-Id header when empty
    std::string_view content_type;
    const CookieJar* cookies = nullptr;
    std::string_view body;
};

SecureString build_post_request(const PostRequest& request);

enum class StatusLine { kOk, kNoNewline, kNotHttp11, kNoStatus };

struct StatusParse {
    StatusLine outcome;
    uint32_t status = 0;
};

// Reads the status line at the start of a header block. A code too large for a 32-bit signed
// number is no code.
StatusParse parse_status_line(std::string_view header);

// Fields are read by their whole name in any letter case, with any blanks and tabs (or none)
// after the colon and after the value.

// Adds the cookie of every Set-Cookie field to the jar. A value ends at the first ";" or at
// the end of its line (a CR or an LF). A cookie whose name or value holds a control character
// is left out.
void read_set_cookies(std::string_view header, CookieJar& jar);

// The value of the first Content-Length field; 0 when absent or unreadable; saturates
// instead of wrapping.
uint64_t content_length(std::string_view header);

// True when a Transfer-Encoding field lists the chunked coding.
bool is_chunked(std::string_view header);

// A chunk-size line (hex digits after optional blanks; anything after them, such as an
// extension, is ignored). Empty when no digit can be read or the size cannot be a chunk
// of a bounded body.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

}  // namespace broker_link::http
