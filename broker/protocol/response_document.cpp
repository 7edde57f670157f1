#include "broker/protocol/response_document.h"

namespace vorna::broker {

namespace {

// Index just past `terminator` at or after `from`, or the text's end.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view terminator) {
    const std::size_t at = text.find(terminator, from);
    return at == std::string_view::npos ? text.size() : at + terminator.size();
}

// Index of the '>' that ends the tag opened at `from`, quotes honoured, or the text's end.
std::size_t tagEnd(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return text.size();
}

}  // namespace

std::size_t xml_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while (i < text.size() && deepest <= limit) {
        i = text.find('<', i);
        if (i == std::string_view::npos) break;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = skipPast(text, i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipPast(text, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipPast(text, i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            i = tagEnd(text, i + 2) + 1;
        } else if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            i = tagEnd(text, i + 2) + 1;
        } else {
            const std::size_t end = tagEnd(text, i + 1);
            const bool selfClosing = end < text.size() && end > i + 1 && text[end - 1] == '/';
            if (!selfClosing) {
                ++depth;
                if (depth > deepest) deepest = depth;
            }
            i = end + 1;
        }
    }
    return deepest;
}

tl::expected<std::unique_ptr<BrokerResponseDocument>, std::string> BrokerResponseDocument::parse(std::string_view body) {
    if (body.size() > kMaxBytes) return tl::unexpected(std::string("response too large"));
    if (body.find('\0') != std::string_view::npos) return tl::unexpected(std::string("response holds a NUL byte"));
    if (xml_nesting_depth(body, kMaxDepth) > kMaxDepth) return tl::unexpected(std::string("response nested too deeply"));

    auto document = std::make_unique<BrokerResponseDocument>();
    document->text_.assign(body.data(), body.size());
    try {
        // Entities are decoded here; whatever is written back as markup is escaped again.
        document->document_.parse<rapidxml::parse_default>(document->text_.data());
    } catch (const rapidxml::parse_error& error) {
        return tl::unexpected(std::string("malformed XML: ") + error.what());
    }
    return document;
}

}  // namespace vorna::broker
