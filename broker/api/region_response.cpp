#include "broker/api/region_response.h"

#include <boost/property_tree/json_parser.hpp>

#include <cctype>
#include <limits>
#include <sstream>

#include "broker/runtime/broker_log.h"
#include "platform/ascii_case.h"

namespace vorna::broker {
namespace {

constexpr std::string_view kLengthName = "Content-Length";

// The table is one flat object; the JSON reader recurses once per nested array or object, so
// a body of nothing but brackets could run it off the end of the worker's stack.
constexpr size_t kMaxJsonNesting = 64;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The word as an unsigned decimal number; nothing when it holds anything else or overflows.
std::optional<uint64_t> decimal(std::string_view word) {
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// True when arrays and objects nest deeper than `limit` anywhere in `text`. Brackets inside
// strings do not count; past the point where the text stops being JSON the count may be off,
// but the reader stops there too.
bool nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

bool region_tree_holds_nul(const RegionTree& tree) {
    for (const auto& [key, child] : tree) {
        if (key.find('\0') != std::string::npos || child.data().find('\0') != std::string::npos ||
            region_tree_holds_nul(child)) {
            return true;
        }
    }
    return false;
}

void log_region_failure(RegionFailureLine line, const std::string& message) {
    const char* text = message.c_str();
#define VORNA_REGION_LOG(format, argument) \
    broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_INFO, 0, format, argument)
    switch (line) {
        case RegionFailureLine::NONE:
            break;
        case RegionFailureLine::CONNECT:
            VORNA_REGION_LOG("Connection failed (%s)", text);
            break;
        case RegionFailureLine::HANDSHAKE:
            VORNA_REGION_LOG("Handshake failed (%s)", text);
            break;
        case RegionFailureLine::SEND:
            VORNA_REGION_LOG("Send request failed (%s)", text);
            break;
        case RegionFailureLine::READ_HEADER:
            VORNA_REGION_LOG("Read response header failed (%s)", text);
            break;
        case RegionFailureLine::READ_BODY:
            VORNA_REGION_LOG("Read response body failed (%s)", text);
            break;
        case RegionFailureLine::NO_CONTENT:
            VORNA_REGION_LOG("%s", "There is no content to read");
            break;
        case RegionFailureLine::NO_CLOSING_BRACE:
            VORNA_REGION_LOG("%s", "\"}\" not found in AWS Regcode response");
            break;
        case RegionFailureLine::BAD_JSON:
            VORNA_REGION_LOG("Failed to parse configuration (%s)", text);
            break;
    }
#undef VORNA_REGION_LOG
}

size_t find_body_start(std::string_view text) {
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        size_t next = at + 1;
        if (next < text.size() && text[next] == '\r') ++next;
        if (next < text.size() && text[next] == '\n') return text.find('{', next + 1);
    }
    return std::string_view::npos;
}

std::optional<uint64_t> find_content_length(std::string_view text, bool& found) {
    // Field names are of no letter case: a service front may send them in small letters.
    const size_t at = vorna::platform::asciiFindIgnoringCase(text, kLengthName);
    found = at != std::string_view::npos;
    if (!found) return std::nullopt;
    size_t position = at + kLengthName.size();
    // The colon may stand right before the number: HTTP asks for no blank after it.
    if (position < text.size() && text[position] == ':') ++position;
    while (position < text.size()) {
        while (position < text.size() && is_blank(text[position])) ++position;
        size_t end = position;
        while (end < text.size() && !is_blank(text[end])) ++end;
        if (end > position) {
            if (auto value = decimal(text.substr(position, end - position))) return value;
        }
        position = end;
    }
    return std::nullopt;
}

std::optional<size_t> remaining_body_length(std::string_view arrived, size_t body_start,
                                            RegionResponseError& error) {
    bool found = false;
    const std::optional<uint64_t> length = find_content_length(arrived, found);
    if (!found) {
        error = {RegionFailureLine::NONE, "The regcode table response has no Content-Length"};
        return std::nullopt;
    }
    if (!length) {
        error = {RegionFailureLine::NO_CONTENT, "The regcode table response has no length"};
        return std::nullopt;
    }
    const size_t already = arrived.size() - body_start;
    if (*length < already) {
        error = {RegionFailureLine::NONE,
                 "The regcode table response is longer than its Content-Length"};
        return std::nullopt;
    }
    if (*length > kRegionBodyLimit) {
        error = {RegionFailureLine::NONE, "The regcode table response is too long"};
        return std::nullopt;
    }
    return static_cast<size_t>(*length - already);
}

std::optional<RegionTree> parse_region_body(std::string_view body, RegionResponseError& error) {
    const size_t close = body.find('}');
    if (close == std::string_view::npos) {
        error = {RegionFailureLine::NO_CLOSING_BRACE, "The regcode table response holds no \"}\""};
        return std::nullopt;
    }
    const std::string_view table = body.substr(0, close + 1);
    if (nests_deeper_than(table, kMaxJsonNesting)) {
        error = {RegionFailureLine::BAD_JSON, "arrays and objects nested too deeply"};
        return std::nullopt;
    }
    RegionTree tree;
    try {
        std::istringstream json{std::string(table)};
        boost::property_tree::read_json(json, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        error = {RegionFailureLine::BAD_JSON, e.what()};
        return std::nullopt;
    }
    if (region_tree_holds_nul(tree)) {
        error = {RegionFailureLine::BAD_JSON, "a region or an endpoint holds a NUL character"};
        return std::nullopt;
    }
    if (tree.empty()) {
        error = {RegionFailureLine::NONE, "The regcode table response holds no regions"};
        return std::nullopt;
    }
    return tree;
}

std::optional<RegionTree> read_region_response(std::string_view response,
                                               RegionResponseError& error) {
    const size_t body_start = find_body_start(response);
    if (body_start == std::string_view::npos || body_start >= kRegionHeaderLimit) {
        error = {RegionFailureLine::READ_HEADER, "no \"{\" in the response"};
        return std::nullopt;
    }
    const std::string_view arrived = response.substr(0, body_start + 1);
    const std::optional<size_t> remaining = remaining_body_length(arrived, body_start, error);
    if (!remaining) return std::nullopt;
    const size_t length = arrived.size() - body_start + *remaining;
    if (response.size() - body_start < length) {
        error = {RegionFailureLine::READ_BODY, "End of file"};
        return std::nullopt;
    }
    return parse_region_body(response.substr(body_start, length), error);
}

}  // namespace vorna::broker
