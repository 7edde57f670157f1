#include "broker/protocol/response_document.h"

#include <cstring>

namespace vorna::broker {

namespace {

// The nesting guard walks the text with the parser's own rules (its character classes,
// where each kind of markup ends, what it refuses), so that it sees every element the
// parser will open and none of a text that the parser would read differently.
class MarkupWalk {
public:
    MarkupWalk(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    // The deepest nesting the parser reaches before it ends or refuses the text.
    std::size_t deepest() {
        skipByteOrderMark();
        while (!stopped_) {
            skipWhitespace();
            if (atEnd()) break;
            if (peek() != '<') break;  // the parser refuses text outside the root
            ++pos_;
            readNode();
        }
        return deepest_;
    }

private:
    using Tables = rapidxml::internal::lookup_tables<0>;

    static bool isWhitespace(char c) {
        return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
    }
    static bool isNodeNameChar(char c) {
        return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0;
    }
    static bool isAttributeNameChar(char c) {
        return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool startsWith(std::string_view prefix) const {
        return text_.substr(pos_).starts_with(prefix);
    }
    void stop() { stopped_ = true; }

    void skipByteOrderMark() {
        if (startsWith("\xEF\xBB\xBF")) pos_ += 3;
    }
    void skipWhitespace() {
        while (!atEnd() && isWhitespace(peek())) ++pos_;
    }
    void skipNodeName() {
        while (!atEnd() && isNodeNameChar(peek())) ++pos_;
    }
    void skipPast(std::string_view terminator) {
        const std::size_t at = text_.find(terminator, pos_);
        if (at == std::string_view::npos) {
            stop();
        } else {
            pos_ = at + terminator.size();
        }
    }

    // At the character after '<'.
    void readNode() {
        if (peek() == '?') {
            ++pos_;
            skipPast("?>");  // declaration or processing instruction
        } else if (peek() == '!') {
            readDeclaration();
        } else {
            readElement();
        }
    }

    // At '!': a comment, a CDATA section, a document type, or any other declaration, which
    // the parser ends at the first '>' whatever quotes it holds.
    void readDeclaration() {
        if (startsWith("!--")) {
            pos_ += 3;
            skipPast("-->");
        } else if (startsWith("![CDATA[")) {
            pos_ += 8;
            skipPast("]]>");
        } else if (startsWith("!DOCTYPE") && isWhitespace(peek(8))) {
            pos_ += 9;
            readDocumentType();
        } else {
            skipPast(">");
        }
    }

    // Up to the first '>' outside square brackets; quotes mean nothing here.
    void readDocumentType() {
        while (!atEnd() && peek() != '>') {
            if (peek() != '[') {
                ++pos_;
                continue;
            }
            ++pos_;
            for (int brackets = 1; brackets > 0; ++pos_) {
                if (atEnd()) return stop();
                if (peek() == '[') ++brackets;
                if (peek() == ']') --brackets;
            }
        }
        if (atEnd()) return stop();
        ++pos_;
    }

    // At the element's name.
    void readElement() {
        const std::size_t name = pos_;
        skipNodeName();
        if (pos_ == name) return stop();
        skipWhitespace();
        if (!readAttributes()) return stop();
        if (peek() == '/' && peek(1) == '>') {
            pos_ += 2;
        } else if (peek() == '>') {
            ++pos_;
            readContents();
        } else {
            stop();
        }
    }

    bool readAttributes() {
        while (!atEnd() && isAttributeNameChar(peek())) {
            while (!atEnd() && isAttributeNameChar(peek())) ++pos_;
            skipWhitespace();
            if (peek() != '=') return false;
            ++pos_;
            skipWhitespace();
            const char quote = peek();
            if (quote != '"' && quote != '\'') return false;
            ++pos_;
            const std::size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) return false;
            pos_ = end + 1;
            skipWhitespace();
        }
        return true;
    }

    // After an element's opening tag, up to and including its closing tag.
    void readContents() {
        ++depth_;
        if (depth_ > deepest_) deepest_ = depth_;
        if (deepest_ > limit_) return stop();
        while (!stopped_) {
            const std::size_t at = text_.find('<', pos_);  // text is read up to the next '<'
            if (at == std::string_view::npos) return stop();
            pos_ = at;
            if (peek(1) == '/') {
                pos_ += 2;
                skipNodeName();
                skipWhitespace();
                if (peek() != '>') return stop();
                ++pos_;
                --depth_;
                return;
            }
            ++pos_;
            readNode();
        }
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    bool stopped_ = false;
};

// A character reference may decode to a NUL, which would cut the value short wherever it
// is read as a C string: the document is refused.
bool holdsDecodedNul(const XmlNode& node) {
    if (std::memchr(node.name(), '\0', node.name_size()) != nullptr ||
        std::memchr(node.value(), '\0', node.value_size()) != nullptr) {
        return true;
    }
    for (const auto* attribute = node.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        if (std::memchr(attribute->value(), '\0', attribute->value_size()) != nullptr) return true;
    }
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (holdsDecodedNul(*child)) return true;
    }
    return false;
}

}  // namespace

std::size_t xml_nesting_depth(std::string_view text, std::size_t limit) {
    return MarkupWalk(text, limit).deepest();
}

tl::expected<std::unique_ptr<BrokerResponseDocument>, std::string> BrokerResponseDocument::parse(
    std::string_view body) {
    if (body.size() > kMaxBytes) return tl::unexpected(std::string("response too large"));
    if (body.find('\0') != std::string_view::npos)
        return tl::unexpected(std::string("response holds a NUL byte"));
    if (xml_nesting_depth(body, kMaxDepth) > kMaxDepth)
        return tl::unexpected(std::string("response nested too deeply"));

    auto document = std::make_unique<BrokerResponseDocument>();
    document->text_.assign(body.data(), body.size());
    try {
        // Entities are decoded here; whatever is written back as markup is escaped again.
        document->document_.parse<rapidxml::parse_default>(document->text_.data());
    } catch (const rapidxml::parse_error& error) {
        return tl::unexpected(std::string("malformed XML: ") + error.what());
    }
    if (holdsDecodedNul(document->document_)) {
        return tl::unexpected(std::string("malformed XML: a character reference decodes to NUL"));
    }
    return document;
}

}  // namespace vorna::broker
