#include "broker/transport/http_message.h"

#include <algorithm>
#include <cctype>

#include "platform/ascii_case.h"

namespace broker_link::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return vorna::platform::asciiEqualsIgnoringCase(a, b);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

SecureString build_post_request(const PostRequest& request) {
    SecureString text;
    text.reserve(512 + request.body.size());
    auto line = [&text](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        text.append(a).append(b).append(c).append("\r\n");
    };
    line("POST ", request.path, " HTTP/1.1");
    // An IPv6 literal goes in brackets, as in a URL: bare, its colons would start the port.
    if (request.host.find(':') != std::string_view::npos) {
        line("Host: [", request.host, "]");
    } else {
        line("Host: ", request.host);
    }
    if (!request.client_log_id.empty()) {
        line("Client-Log-Id: ", request.client_log_id);
    }
    line("Accept: text/*, application/octet-stream");
    line("Content-Type: ", request.content_type, "; charset=UTF-8");
    if (request.cookies != nullptr && !request.cookies->empty()) {
        text.append("Cookie:");
        bool first = true;
        for (const auto& [name, value] : *request.cookies) {
            text.append(first ? " " : "; ").append(name).append("=").append(value);
            first = false;
        }
        text.append("\r\n");
    }
    line("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)");
    line("Content-Length: ", std::to_string(request.body.size()));
    line("Connection: Keep-Alive");
    line("Cache-Control: no-cache");
    text.append("\r\n");
    text.append(request.body);
    return text;
}

StatusParse parse_status_line(std::string_view header) {
    size_t end = header.find("\r\n");
    if (end == std::string_view::npos) {
        return {StatusLine::kNoNewline};
    }
    std::string_view rest = skip_blanks(header.substr(0, end));
    size_t word_end = std::min(rest.find_first_of(" \t"), rest.size());
    if (!iequals(rest.substr(0, word_end), "HTTP/1.1")) {
        return {StatusLine::kNotHttp11};
    }
    rest = skip_blanks(rest.substr(word_end));
    // The whole digit run is the code: stopping early would read 0000002001 as 200. A code
    // past what the result's signed status holds cannot be read.
    constexpr uint32_t kLargestStatus = INT32_MAX;
    uint32_t status = 0;
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        const auto digit = static_cast<uint32_t>(rest[digits] - '0');
        if (status > (kLargestStatus - digit) / 10) {
            return {StatusLine::kNoStatus};
        }
        status = status * 10 + digit;
        ++digits;
    }
    if (digits == 0) {
        return {StatusLine::kNoStatus};
    }
    return {StatusLine::kOk, status};
}

namespace {

bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Calls `visit` with the value of each field line named `name` (any letter case), in order,
// until it returns false. A name stands at the start of its line, right before the colon: in
// the middle of a line or at the end of a longer name it names nothing. The value is the
// line's text after the colon up to a CR or the LF, without the blanks and tabs before and
// after it: HTTP allows any number of them, or none.
template <typename Visit>
void for_each_field(std::string_view header, std::string_view name, Visit visit) {
    size_t start = 0;
    while (start < header.size()) {
        const size_t end = std::min(header.find('\n', start), header.size());
        std::string_view line = header.substr(start, end - start);
        line = line.substr(0, std::min(line.find('\r'), line.size()));
        if (line.size() > name.size() && line[name.size()] == ':' &&
            iequals(line.substr(0, name.size()), name)) {
            std::string_view value = skip_blanks(line.substr(name.size() + 1));
            while (!value.empty() && is_blank(value.back())) {
                value.remove_suffix(1);
            }
            if (!visit(value)) {
                return;
            }
        }
        start = end + 1;
    }
}

}  // namespace

void read_set_cookies(std::string_view header, CookieJar& jar) {
    for_each_field(header, "Set-Cookie", [&jar](std::string_view line) {
        const size_t equals = line.find('=');
        const size_t semicolon = std::min(line.find(';'), line.size());
        if (equals == std::string_view::npos || equals > semicolon) {
            return true;
        }
        const std::string_view name = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1, semicolon - equals - 1);
        // Cookies are echoed into later request headers: a control character could end or
        // add a header line there.
        if (holds_control_character(name) || holds_control_character(value)) {
            return true;
        }
        jar.insert_or_assign(std::string(name), SecureString(value.data(), value.size()));
        return true;
    });
}

// Field names are of no letter case (proxies in front of a broker often send them in small
// letters).
uint64_t content_length(std::string_view header) {
    uint64_t length = 0;
    for_each_field(header, "Content-Length", [&length](std::string_view value) {
        for (char c : value) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                break;
            }
            uint64_t digit = static_cast<uint64_t>(c - '0');
            if (length > (UINT64_MAX - digit) / 10) {
                length = UINT64_MAX;
                break;
            }
            length = length * 10 + digit;
        }
        return false;  // the first field counts
    });
    return length;
}

// The codings are a list, over one field or several ("gzip, chunked"); chunked among them
// frames the body.
bool is_chunked(std::string_view header) {
    bool chunked = false;
    for_each_field(header, "Transfer-Encoding", [&chunked](std::string_view value) {
        while (!chunked && !value.empty()) {
            const size_t comma = std::min(value.find(','), value.size());
            std::string_view coding = value.substr(0, comma);
            coding = coding.substr(0, std::min(coding.find(';'), coding.size()));
            coding = skip_blanks(coding);
            while (!coding.empty() && is_blank(coding.back())) {
                coding.remove_suffix(1);
            }
            chunked = iequals(coding, "chunked");
            value.remove_prefix(std::min(comma + 1, value.size()));
        }
        return !chunked;
    });
    return chunked;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
    std::string_view rest = skip_blanks(line);
    uint64_t size = 0;
    size_t digits = 0;
    for (char c : rest) {
        int value = hex_value(c);
        if (value < 0) {
            break;
        }
        size = size * 16 + static_cast<uint64_t>(value);
        if (size > kMaxBodyBytes) {
            return std::nullopt;  // no chunk of a bounded body is this large; also stops wrapping
        }
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return size;
}

}  // namespace broker_link::http
