#include "core/api/connect_xml.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <memory>

#include "core/runtime/base64.h"
#include "core/runtime/bounded_string.h"
#include "core/runtime/secure_wipe.h"
#include "core/runtime/utf_convert.h"

namespace vorna::api {
namespace {

using XmlNode = rapidxml::xml_node<char>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// rapidxml descends once per open element, on the calling thread's stack, so the depth it
// would reach is measured first by reading the text the way rapidxml reads it: tags with
// quoted attribute values, comments, CDATA sections, processing instructions, DOCTYPE and
// other <! declarations are skipped as wholes, and data runs to the next '<'. Where this
// reader finds the text malformed, rapidxml fails at the same point or earlier.
class NestingReader {
public:
    explicit NestingReader(std::string_view text) : text_(text) {}

    // False when the text is malformed or nests deeper than `limit` elements.
    bool withinDepth(size_t limit) {
        size_t depth = 0;
        while (true) {
            if (depth == 0) {
                skipSpace();
                if (at(0) == '\0') return true;
                if (at(0) != '<') return false;
                ++pos_;
            } else {
                skipSpace();
                if (at(0) == '\0') return false;
                if (at(0) != '<') {
                    skipUntil('<');  // data
                    continue;
                }
                if (at(1) == '/') {
                    if (!closingTag()) return false;
                    --depth;
                    continue;
                }
                ++pos_;
            }
            bool opened = false;
            if (!node(&opened)) return false;
            if (opened && ++depth > limit) return false;
        }
    }

private:
    char at(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // rapidxml's name tables: element names stop at blanks / > ? and NUL, attribute names
    // also at < = and !.
    static bool isNameChar(char c) {
        return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?';
    }
    static bool isAttributeNameChar(char c) {
        return isNameChar(c) && c != '<' && c != '=' && c != '!';
    }

    void skipSpace() {
        while (isSpace(at(0))) ++pos_;
    }
    void skipUntil(char stop) {
        while (at(0) != '\0' && at(0) != stop) ++pos_;
    }
    // Past the next `terminator`; false at the end of the text.
    bool skipPast(std::string_view terminator) {
        const size_t found = text_.find(terminator, pos_);
        if (found == std::string_view::npos) return false;
        pos_ = found + terminator.size();
        return true;
    }
    bool startsWith(std::string_view prefix) const {
        return text_.substr(pos_).starts_with(prefix);
    }

    // Just after '<' of anything but a closing tag; *opened when an element starts content.
    bool node(bool* opened) {
        if (at(0) == '?') {  // declaration or processing instruction
            ++pos_;
            return skipPast("?>");
        }
        if (at(0) == '!') return declaration();
        return element(opened);
    }

    bool declaration() {
        if (startsWith("!--")) {
            pos_ += 3;
            return skipPast("-->");
        }
        if (startsWith("![CDATA[")) {
            pos_ += 8;
            return skipPast("]]>");
        }
        if (startsWith("!DOCTYPE") && isSpace(at(8))) return doctype();
        return skipPast(">");
    }

    // The DOCTYPE ends at a '>' outside its nested [ ] brackets.
    bool doctype() {
        pos_ += 9;
        while (at(0) != '>') {
            if (at(0) == '\0') return false;
            if (at(0) != '[') {
                ++pos_;
                continue;
            }
            ++pos_;
            for (size_t brackets = 1; brackets > 0; ++pos_) {
                if (at(0) == '\0') return false;
                brackets += at(0) == '[' ? 1 : 0;
                brackets -= at(0) == ']' ? 1 : 0;
            }
        }
        ++pos_;
        return true;
    }

    bool element(bool* opened) {
        const size_t name = pos_;
        while (isNameChar(at(0))) ++pos_;
        if (pos_ == name) return false;
        skipSpace();
        while (isAttributeNameChar(at(0))) {
            while (isAttributeNameChar(at(0))) ++pos_;
            skipSpace();
            if (at(0) != '=') return false;
            ++pos_;
            skipSpace();
            const char quote = at(0);
            if (quote != '"' && quote != '\'') return false;
            ++pos_;
            skipUntil(quote);  // a value may hold '>', "/>" and "</"
            if (at(0) != quote) return false;
            ++pos_;
            skipSpace();
        }
        if (at(0) == '>') {
            ++pos_;
            *opened = true;
            return true;
        }
        if (at(0) == '/' && at(1) == '>') {
            pos_ += 2;
            return true;
        }
        return false;
    }

    bool closingTag() {
        pos_ += 2;
        while (isNameChar(at(0))) ++pos_;
        skipSpace();
        if (at(0) != '>') return false;
        ++pos_;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Zeroes a buffer on every way out of the scope that filled it.
class WipeOnReturn {
public:
    explicit WipeOnReturn(std::vector<char>& buffer) : buffer_(buffer) {}
    ~WipeOnReturn() { quil_secure_wipe(buffer_.data(), buffer_.size()); }
    WipeOnReturn(const WipeOnReturn&) = delete;
    WipeOnReturn& operator=(const WipeOnReturn&) = delete;

private:
    std::vector<char>& buffer_;
};

std::string_view nameOf(const XmlNode& node) {
    return {node.name(), node.name_size()};
}
std::string_view valueOf(const XmlNode& node) {
    return {node.value(), node.value_size()};
}

bool isTextPiece(const XmlNode& node) {
    return node.type() == rapidxml::node_data || node.type() == rapidxml::node_cdata;
}

// An element's text. XML lets a value be written as plain text, as CDATA sections, or as runs
// of both split by comments or processing instructions; rapidxml keeps only the first plain
// run as the element's value, so several pieces are joined in document order into `joined`,
// sized once so that no freed block keeps a part of a key.
std::string_view textOf(const XmlNode& element, std::vector<char>& joined) {
    const XmlNode* only = nullptr;
    size_t pieces = 0;
    size_t size = 0;
    for (const XmlNode* child = element.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (!isTextPiece(*child)) continue;
        only = child;
        ++pieces;
        size += child->value_size();
    }
    if (pieces == 0) return valueOf(element);
    if (pieces == 1) return valueOf(*only);
    joined.clear();
    joined.reserve(size);
    for (const XmlNode* child = element.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (isTextPiece(*child))
            joined.insert(joined.end(), child->value(), child->value() + child->value_size());
    }
    return {joined.data(), joined.size()};
}

const XmlNode* firstChild(const XmlNode& parent, std::string_view name) {
    for (const XmlNode* child = parent.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && nameOf(*child) == name) return child;
    }
    return nullptr;
}

// The gateway path reads the text with an XML reader that turns a raw tab or line break in an
// attribute into a blank and a raw carriage return anywhere into a line feed; the parser here
// does neither, so those that a value holds (from character references) are written as
// references again.
void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            default:
                out += c;
        }
    }
}

// Elements, attributes and text: all the gateway path reads.
void writeElement(const XmlNode& node, std::string& out) {
    out += '<';
    out += nameOf(node);
    for (const auto* attribute = node.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        out += ' ';
        out.append(attribute->name(), attribute->name_size());
        out += "=\"";
        appendEscaped(out, {attribute->value(), attribute->value_size()}, true);
        out += '"';
    }
    out += '>';
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element) {
            writeElement(*child, out);
        } else if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
            appendEscaped(out, valueOf(*child), false);
        }
    }
    out += "</";
    out += nameOf(node);
    out += '>';
}

// Why a value cannot be used.
enum class BadValue { None, Nul, NotUtf8 };

// The values are C text in UTF-8 for whoever takes them. A NUL can only come from a character
// reference to 0 (or one that wraps to 0), since the text itself holds none; it would silently
// cut the value. Bytes that are no UTF-8 come raw, or from a reference to a surrogate, which
// the parser writes as the ill-formed three bytes of its value.
BadValue badValue(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return BadValue::Nul;
    const uint8_t* firstBad = nullptr;
    if (quil_util_utf8_validate(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                &firstBad) != QUIL_OK) {
        return BadValue::NotUtf8;
    }
    return BadValue::None;
}

// The first bad value anywhere in the tree. The guard above bounds the depth of this walk.
BadValue badValueIn(const XmlNode& node) {
    if (const BadValue bad = badValue(valueOf(node)); bad != BadValue::None) return bad;
    for (const auto* attribute = node.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        const BadValue bad = badValue({attribute->value(), attribute->value_size()});
        if (bad != BadValue::None) return bad;
    }
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (const BadValue bad = badValueIn(*child); bad != BadValue::None) return bad;
    }
    return BadValue::None;
}

uint32_t countChildren(const XmlNode& parent, std::string_view name) {
    uint32_t count = 0;
    for (const XmlNode* child = parent.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && nameOf(*child) == name) ++count;
    }
    return count;
}

template <size_t N>
bool copyField(const XmlNode& target, std::string_view name, char (&field)[N]) {
    const XmlNode* element = firstChild(target, name);
    if (element == nullptr) return true;
    std::vector<char> joined;
    const WipeOnReturn wipe(joined);
    const std::string text(textOf(*element, joined));
    return vorna_strcpy_s(field, N, text.c_str()) == 0;
}

// A field the connect only carries along: a text that does not fit leaves it empty.
template <size_t N>
void copyCarriedField(const XmlNode& target, std::string_view name, char (&field)[N]) {
    const XmlNode* element = firstChild(target, name);
    if (element == nullptr) return;
    std::vector<char> joined;
    const WipeOnReturn wipe(joined);
    const std::string_view text = textOf(*element, joined);
    if (text.size() >= N) return;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// The fields the connect uses are refused when they do not fit: a cut address, server name,
// port or tag would name another target.
ConnectXmlStatus readTarget(const XmlNode& node, ConnectXml& out) {
    vorna_client_connect_record record{};
    struct Field {
        const char* name;
        bool copied;
    };
    const Field fields[] = {
        {"ip-address", copyField(node, "ip-address", record.ip_address)},
        {"sni", copyField(node, "sni", record.sni)},
        {"port", copyField(node, "port", record.port)},
        {"connect-tag", copyField(node, "connect-tag", record.connect_tag)},
    };
    copyCarriedField(node, "hostname", record.hostname);
    copyCarriedField(node, "session-id", record.session_id);
    for (const Field& field : fields) {
        if (!field.copied) {
            out.error = std::string("target field too long: ") + field.name;
            return ConnectXmlStatus::fieldTooLong;
        }
    }
    out.target = record;
    return ConnectXmlStatus::ok;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The parsed text's values, then its broker key, gateways and target.
ConnectXmlStatus readDocument(const XmlNode& document, ConnectXml& out) {
    switch (badValueIn(document)) {
        case BadValue::None:
            break;
        case BadValue::Nul:
            out.error = "connect text holds a character reference to NUL";
            return ConnectXmlStatus::malformed;
        case BadValue::NotUtf8:
            out.error = "connect text holds a value that is not UTF-8";
            return ConnectXmlStatus::malformed;
    }
    if (const XmlNode* key = firstChild(document, "broker-session-key")) {
        std::vector<char> joined;
        const WipeOnReturn wipeJoined(joined);
        std::vector<uint8_t> bytes;
        if (!decodeBrokerKeyBase64(textOf(*key, joined), bytes)) {
            out.error = "invalid Base64 text";
            return ConnectXmlStatus::badBrokerKey;
        }
        out.brokerSessionKey = std::move(bytes);
    }
    if (const XmlNode* gateways = firstChild(document, "gateways")) {
        writeElement(*gateways, out.gatewaysXml);
        out.gatewayCount = countChildren(*gateways, "gateway");
    }
    if (const XmlNode* target = firstChild(document, "target")) {
        return readTarget(*target, out);
    }
    return ConnectXmlStatus::ok;
}

}  // namespace

ConnectXml::~ConnectXml() {
    wipeKey();
}

ConnectXml& ConnectXml::operator=(ConnectXml&& other) noexcept {
    if (this != &other) {
        wipeKey();
        brokerSessionKey = std::move(other.brokerSessionKey);
        gatewaysXml = std::move(other.gatewaysXml);
        gatewayCount = other.gatewayCount;
        target = other.target;
        error = std::move(other.error);
    }
    return *this;
}

void ConnectXml::wipeKey() {
    if (brokerSessionKey) quil_secure_wipe(brokerSessionKey->data(), brokerSessionKey->size());
}

bool decodeBrokerKeyBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    // The characters without the white space between them: "=" counts as six zero bits
    // wherever it stands, and each one takes a byte off the end of the key.
    std::vector<char> digits;
    digits.reserve(text.size() + 3);  // room for the filling below: no copy is left behind
    size_t padding = 0;
    bool valid = true;
    for (char c : text) {
        if (isXmlSpace(c)) continue;
        valid = valid && (quil_base64_is_digit(c) || c == '=');
        padding += c == '=' ? 1 : 0;
        digits.push_back(c);
    }
    // Only the whole bytes of the bits given count: a last group short of four characters
    // is filled with zero bits.
    const size_t length = digits.size() * 6 / 8;
    valid = valid && padding <= length;
    if (valid) {
        digits.resize((digits.size() + 3) / 4 * 4, 'A');
        out.resize(length);
        valid = quil_base64_decode_groups({digits.data(), digits.size()}, out);
        quil_secure_wipe(out.data() + length - padding, padding);
        out.resize(length - padding);
    }
    quil_secure_wipe(digits.data(), digits.size());
    if (!valid) {
        quil_secure_wipe(out.data(), out.size());  // part of a key
        out.clear();
    }
    return valid;
}

ConnectXmlStatus parseConnectXml(std::string_view text, ConnectXml& out) {
    std::vector<char> workingCopy;
    return parseConnectXml(text, out, workingCopy);
}

ConnectXmlStatus parseConnectXml(std::string_view text, ConnectXml& out,
                                 std::vector<char>& workingCopy) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // The parser stops at a NUL as at the end of the text.
    text = text.substr(0, text.find('\0'));
    if (text.size() > kConnectXmlMaxBytes) {
        out.error = "connect text too large";
        return ConnectXmlStatus::malformed;
    }
    if (!NestingReader(text).withinDepth(kConnectXmlMaxDepth)) {
        out.error = "connect text malformed or nested too deeply";
        return ConnectXmlStatus::malformed;
    }
    // Sized once: growing it would free a buffer that holds the key, unwiped.
    workingCopy.clear();
    workingCopy.reserve(text.size() + 1);
    workingCopy.assign(text.begin(), text.end());
    workingCopy.push_back('\0');
    const WipeOnReturn wipe(workingCopy);  // the parser works in place: the copy holds the key
    // The document holds its first 64 KiB of nodes in itself: on the heap, as the caller's
    // thread may have no more stack than that.
    const auto document = std::make_unique<rapidxml::xml_document<char>>();
    try {
        document->parse<rapidxml::parse_validate_closing_tags>(workingCopy.data());
    } catch (const rapidxml::parse_error& error) {
        out.error = std::string("malformed connect text: ") + error.what();
        return ConnectXmlStatus::malformed;
    }
    return readDocument(*document, out);
}

}  // namespace vorna::api
