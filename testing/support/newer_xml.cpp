#include "testing/support/newer_xml.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace vorna::testing {
namespace {

bool startsElement(const std::string& text, size_t at) {
    return at + 1 < text.size() && text[at] == '<' && text[at + 1] != '/' && text[at + 1] != '?' &&
           text[at + 1] != '!';
}

size_t nextNonBlank(const std::string& text, size_t from) {
    const size_t found = text.find_first_not_of(" \t\r\n", from);
    return found == std::string::npos ? text.size() : found;
}

// The end of the markup that starts at `at` when it is a comment or a CDATA section.
size_t endOfDeclaration(const std::string& text, size_t at) {
    for (const auto& [open, close] : {std::pair{"<!--", "-->"}, std::pair{"<![CDATA[", "]]>"}}) {
        if (text.compare(at, std::strlen(open), open) != 0) continue;
        const size_t end = text.find(close, at);
        if (end == std::string::npos) throw std::invalid_argument("a declaration is not closed");
        return end + std::strlen(close);
    }
    return std::string::npos;
}

}  // namespace

std::string with_unknown_xml(const std::string& document) {
    std::string out;
    std::string rootName;
    size_t at = 0;
    while (at < document.size()) {
        const size_t declarationEnd = endOfDeclaration(document, at);
        if (declarationEnd != std::string::npos) {
            out += document.substr(at, declarationEnd - at);
            at = declarationEnd;
            continue;
        }
        if (!startsElement(document, at)) {
            out += document[at++];
            continue;
        }
        const size_t end = document.find('>', at);
        if (end == std::string::npos) throw std::invalid_argument("an element is not closed");
        const bool empty = document[end - 1] == '/';
        const size_t nameEnd = document.find_first_of(" \t\r\n/>", at + 1);
        const bool root = rootName.empty();
        if (root) rootName = document.substr(at + 1, nameEnd - at - 1);
        out += document.substr(at, nameEnd - at);
        if (!root) out += std::string(" ") + kUnknownXmlAttribute;
        out += document.substr(nameEnd, end + 1 - nameEnd);
        at = end + 1;
        if (!root && !empty && startsElement(document, nextNonBlank(document, at))) {
            out += kUnknownXmlElement;
        }
    }
    const size_t rootEnd = out.rfind("</" + rootName);
    if (rootName.empty() || rootEnd == std::string::npos) {
        throw std::invalid_argument("the document has no root element with content");
    }
    out.insert(rootEnd, kUnknownXmlElement);
    return out;
}

}  // namespace vorna::testing
