// A broker's answer parsed into an XML tree, within fixed bounds: the body may be at most
// kMaxBytes long and nest at most kMaxDepth elements deep, so that neither the tree nor the
// recursive readers and writers that walk it can grow without limit. The tree points into
// the document's own copy of the text, which is wiped when the document goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <rapidxml/rapidxml.hpp>
#include <tl/expected.hpp>

#include "broker/runtime/secure_string.h"

namespace vorna::broker {

using XmlNode = rapidxml::xml_node<char>;

class BrokerResponseDocument {
public:
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr std::size_t kMaxDepth = 64;

    // The parsed document, or a one-line reason why the body is not one.
    static tl::expected<std::unique_ptr<BrokerResponseDocument>, std::string> parse(
        std::string_view body);

    BrokerResponseDocument() = default;
    BrokerResponseDocument(const BrokerResponseDocument&) = delete;
    BrokerResponseDocument& operator=(const BrokerResponseDocument&) = delete;

    const XmlNode& root() const noexcept { return document_; }

private:
    SecureString text_;
    rapidxml::xml_document<char> document_;
};

// The deepest element nesting the parser reaches in the text, found by reading the text
// with the parser's own rules up to where the parser would end or refuse it; stops
// counting past `limit`.
std::size_t xml_nesting_depth(std::string_view text, std::size_t limit);

}  // namespace vorna::broker
