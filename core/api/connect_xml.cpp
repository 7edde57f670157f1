#include "core/api/connect_xml.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>

#include "core/runtime/bounded_string.h"

namespace vorna::api {
namespace {

using XmlNode = rapidxml::xml_node<char>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// rapidxml descends recursively: a deeply nested text must not reach it.
size_t nestingDepth(std::string_view text) {
    size_t depth = 0;
    size_t deepest = 0;
    for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == '/') {
            depth -= depth > 0 ? 1 : 0;
            continue;
        }
        if (next == '!' || next == '?') continue;
        const size_t close = text.find('>', i);
        if (close == std::string_view::npos) break;
        if (text[close - 1] != '/') deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

std::string_view nameOf(const XmlNode& node) { return {node.name(), node.name_size()}; }
std::string_view valueOf(const XmlNode& node) { return {node.value(), node.value_size()}; }

const XmlNode* firstChild(const XmlNode& parent, std::string_view name) {
    for (const XmlNode* child = parent.first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && nameOf(*child) == name) return child;
    }
    return nullptr;
}

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        default: out += c;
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
    for (const XmlNode* child = node.first_node(); child != nullptr; child = child->next_sibling()) {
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

uint32_t countChildren(const XmlNode& parent, std::string_view name) {
    uint32_t count = 0;
    for (const XmlNode* child = parent.first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && nameOf(*child) == name) ++count;
    }
    return count;
}

template <size_t N>
bool copyField(const XmlNode& target, std::string_view name, char (&field)[N]) {
    const XmlNode* element = firstChild(target, name);
    if (element == nullptr) return true;
    const std::string text(valueOf(*element));
    return vorna_strcpy_s(field, N, text.c_str()) == 0;
}

ConnectXmlStatus readTarget(const XmlNode& node, ConnectXml& out) {
    vorna_client_connect_record record{};
    struct Field {
        const char* name;
        bool copied;
    };
    const Field fields[] = {
        {"ip-address", copyField(node, "ip-address", record.ip_address)},
        {"hostname", copyField(node, "hostname", record.hostname)},
        {"sni", copyField(node, "sni", record.sni)},
        {"port", copyField(node, "port", record.port)},
        {"session-id", copyField(node, "session-id", record.session_id)},
        {"connect-tag", copyField(node, "connect-tag", record.connect_tag)},
    };
    for (const Field& field : fields) {
        if (!field.copied) {
            out.error = std::string("target field too long: ") + field.name;
            return ConnectXmlStatus::fieldTooLong;
        }
    }
    out.target = record;
    return ConnectXmlStatus::ok;
}

int8_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ConnectXml::~ConnectXml() {
    if (brokerSessionKey) {
        volatile uint8_t* bytes = brokerSessionKey->data();
        for (size_t i = 0; i < brokerSessionKey->size(); ++i) bytes[i] = 0;
    }
}

bool decodeBrokerKeyBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() * 3 / 4 + 3);  // no reallocation leaves key bytes behind
    uint32_t bits = 0;
    int bitCount = 0;
    size_t padding = 0;
    for (char c : text) {
        if (isXmlSpace(c)) continue;
        const int8_t value = base64Value(c);
        if (value < 0) return false;
        padding += c == '=' ? 1 : 0;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    if (padding > out.size()) {
        out.clear();
        return false;
    }
    out.resize(out.size() - padding);
    return true;
}

ConnectXmlStatus parseConnectXml(std::string_view text, ConnectXml& out) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // The parser stops at a NUL as at the end of the text.
    text = text.substr(0, text.find('\0'));
    if (text.size() > kConnectXmlMaxBytes) {
        out.error = "connect text too large";
        return ConnectXmlStatus::malformed;
    }
    if (nestingDepth(text) > kConnectXmlMaxDepth) {
        out.error = "connect text nested too deeply";
        return ConnectXmlStatus::malformed;
    }
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<rapidxml::parse_validate_closing_tags>(buffer.data());
    } catch (const rapidxml::parse_error& error) {
        out.error = std::string("malformed connect text: ") + error.what();
        return ConnectXmlStatus::malformed;
    }

    if (const XmlNode* key = firstChild(document, "broker-session-key")) {
        std::vector<uint8_t> bytes;
        if (!decodeBrokerKeyBase64(valueOf(*key), bytes)) {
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

}  // namespace vorna::api
