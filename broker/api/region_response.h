// Reading the registration service's answer: a flat JSON object of region keys and broker
// endpoints behind whatever header lines the service sends. The answer is not read as HTTP:
// its length comes from the text "Content-Length" and its body starts at the first "{" after
// the empty line that ends the header lines.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::broker {

using RegionTree = boost::property_tree::ptree;

// Bounds of one answer: what may arrive before the body's "{", and the body itself.
inline constexpr size_t kRegionHeaderLimit = 16 * 1024;
inline constexpr size_t kRegionBodyLimit = 256 * 1024;

// The line a failed download step logs (module 1, level 2) with the failure's message.
enum class RegionFailureLine {
    NONE,  // nothing is logged
    CONNECT,
    HANDSHAKE,
    SEND,
    READ_HEADER,
    READ_BODY,
    NO_CONTENT,
    NO_CLOSING_BRACE,
    BAD_JSON,
};

void log_region_failure(RegionFailureLine line, const std::string& message);

// What a failed reading says; the message becomes the download's error.
struct RegionResponseError {
    RegionFailureLine log_line = RegionFailureLine::NONE;
    std::string message;
};

// True when a region key or endpoint, or anything below one, holds a NUL: a JSON "\u0000" or
// an XML "&#0;" decodes to one, and it would cut the broker address short wherever that is
// read as a C string. Recurses once per level: the tree's nesting must be bounded already.
bool region_tree_holds_nul(const RegionTree& tree);

// Where the body of `text` starts: its first "{" after the first empty line (a line end of
// LF or CR LF followed by another). A header line may hold braces of its own (NEL and
// Report-To carry JSON), so none before that line counts. npos when there is none yet.
size_t find_body_start(std::string_view text);

// The length after "Content-Length" (any letter case) and its colon, if one follows at once,
// in `text`: the first blank-separated word after them that is an unsigned decimal number.
// `found` tells whether the text holds "Content-Length" at all.
std::optional<uint64_t> find_content_length(std::string_view text, bool& found);

// How much of the body is still to come, given what arrived up to and past the body's "{"
// (`arrived`, the whole text received so far). Fails for a missing length, a length smaller
// than the body that already arrived and a body over kRegionBodyLimit.
std::optional<size_t> remaining_body_length(std::string_view arrived, size_t body_start,
                                            RegionResponseError& error);

// The table in `body` (the text from its first "{"): the text up to and including the
// first "}", read as JSON. An empty object counts as no table.
std::optional<RegionTree> parse_region_body(std::string_view body, RegionResponseError& error);

// A whole answer as it arrived, read the way the download reads it.
std::optional<RegionTree> read_region_response(std::string_view response,
                                               RegionResponseError& error);

}  // namespace vorna::broker
