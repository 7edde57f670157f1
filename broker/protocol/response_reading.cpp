#include "broker/protocol/response_reading.h"

#include "broker/runtime/text_utils.h"

namespace vorna::broker {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Names the markup writer may write as they are: no character that could end a tag or start
// another.
bool isPlainXmlName(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.' ||
        (name.front() >= '0' && name.front() <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

}  // namespace

std::string_view element_name(const XmlNode& node) {
    if (node.type() != rapidxml::node_element) return {};
    return {node.name(), node.name_size()};
}

namespace {

// XML lets a value be written as plain text, as CDATA sections, or as runs of both split by
// comments or processing instructions; the parser keeps only the first plain run as the
// element's value, so the pieces are joined here in document order.
template <class Text>
Text joined_text(const XmlNode& node) {
    Text text;
    bool pieces = false;
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
            text.append(child->value(), child->value_size());
            pieces = true;
        }
    }
    if (!pieces) text.append(node.value(), node.value_size());
    return text;
}

}  // namespace

std::string element_text(const XmlNode& node) {
    return joined_text<std::string>(node);
}

SecureString element_secure_text(const XmlNode& node) {
    return joined_text<SecureString>(node);
}

const XmlNode* find_child(const XmlNode& parent, std::string_view name) {
    for (const XmlNode* child = parent.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && element_name(*child) == name) return child;
    }
    return nullptr;
}

const XmlNode* next_named_sibling(const XmlNode& node, std::string_view name) {
    for (const XmlNode* sibling = node.next_sibling(); sibling != nullptr;
         sibling = sibling->next_sibling()) {
        if (sibling->type() == rapidxml::node_element && element_name(*sibling) == name)
            return sibling;
    }
    return nullptr;
}

std::vector<const XmlNode*> children_named(const XmlNode& parent, std::string_view name) {
    std::vector<const XmlNode*> found;
    for (const XmlNode* child = find_child(parent, name); child != nullptr;
         child = next_named_sibling(*child, name)) {
        found.push_back(child);
    }
    return found;
}

std::optional<std::string> attribute_value(const XmlNode& element, std::string_view name) {
    for (const auto* attribute = element.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        if (std::string_view(attribute->name(), attribute->name_size()) == name) {
            return std::string(attribute->value(), attribute->value_size());
        }
    }
    return std::nullopt;
}

std::string required_child_text(const XmlNode& element, std::string_view childName) {
    const XmlNode* child = find_child(element, childName);
    if (child == nullptr)
        throw ParsingException(ParsingError::missingElement(std::string(childName)));
    return element_text(*child);
}

std::optional<std::string> optional_child_text(const XmlNode& element, std::string_view childName) {
    const XmlNode* child = find_child(element, childName);
    if (child == nullptr) return std::nullopt;
    return element_text(*child);
}

std::string required_attribute(const XmlNode& element, std::string_view attributeName) {
    auto value = attribute_value(element, attributeName);
    if (!value) {
        throw ParsingException(ParsingError::missingAttribute(std::string(element_name(element)),
                                                              std::string(attributeName)));
    }
    return std::move(*value);
}

bool optional_bool_attribute(const XmlNode& element, std::string_view attributeName,
                             bool defaultValue) {
    const auto value = attribute_value(element, attributeName);
    if (!value) return defaultValue;
    constexpr std::string_view kTrue = "true";
    if (value->size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < kTrue.size(); ++i) {
        const char c = (*value)[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kTrue[i]) return false;
    }
    return true;
}

void write_element_markup(const XmlNode& element, std::string& out) {
    write_element_markup(element, out, MarkupTextReplacement{});
}

void write_element_markup(const XmlNode& element, std::string& out,
                          const MarkupTextReplacement& replacement) {
    const std::string_view name = element_name(element);
    if (!isPlainXmlName(name)) return;  // character data, or a name that is not safe to write
    out += '<';
    out += name;
    for (const auto* attribute = element.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        const std::string_view attributeName(attribute->name(), attribute->name_size());
        if (!isPlainXmlName(attributeName)) continue;
        out += ' ';
        out += attributeName;
        out += "=\"";
        out += xml_escape({attribute->value(), attribute->value_size()});
        out += '"';
    }
    out += '>';
    out += &element == replacement.element ? xml_escape(replacement.text)
                                           : xml_escape(element_secure_text(element));
    // Depth is bounded by the document's own nesting limit.
    for (const XmlNode* child = element.first_node(); child != nullptr;
         child = child->next_sibling()) {
        write_element_markup(*child, out, replacement);
    }
    out += "</";
    out += name;
    out += '>';
}

std::optional<std::string> optional_child_markup(const XmlNode& element,
                                                 std::string_view childName) {
    const XmlNode* child = find_child(element, childName);
    if (child == nullptr) return std::nullopt;
    std::string markup;
    write_element_markup(*child, markup);
    return markup;
}

ParseResult<SessionCertificateList> parse_session_certificates(const XmlNode& response) {
    const XmlNode* sessionCertificate = find_child(response, "session-certificate");
    if (sessionCertificate == nullptr)
        return makeParsingFailure(ParsingError::missingElement("session-certificate"));
    const XmlNode* list = find_child(*sessionCertificate, "certificate-list");
    if (list == nullptr)
        return makeParsingFailure(ParsingError::missingElement("certificate-list"));
    if (find_child(*list, "certificate") == nullptr) {
        return makeParsingFailure(ParsingError::missingElement("certificate"));
    }
    SessionCertificateList certificates;
    for (const XmlNode* certificate : children_named(*list, "certificate")) {
        certificates.push_back(element_secure_text(*certificate));
    }
    return certificates;
}

std::unique_ptr<SessionCertificateKey> load_session_certificate_key(
    const SessionCertificateList& certificates) {
    if (certificates.empty()) return nullptr;
    auto holder = std::make_unique<SessionCertificateKey>();
    const SecureString& pem = certificates.front();
    holder->certificate =
        broker_link::tls::parse_pem_lines(std::string_view(pem.data(), pem.size()));
    if (holder->certificate) holder->publicKey.reset(X509_get_pubkey(holder->certificate.get()));
    return holder;
}

}  // namespace vorna::broker
