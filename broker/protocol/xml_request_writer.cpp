#include "broker/protocol/xml_request_writer.h"

namespace vorna::broker {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
}

void XmlRequestWriter::line(std::string_view text) {
    text_.append(text);
    text_.append(kLineEnd);
}

void XmlRequestWriter::element(std::string_view name, std::string_view value) {
    bareElement(name, value);
    text_.append(kLineEnd);
}

void XmlRequestWriter::elementVerbatim(std::string_view name, std::string_view value) {
    text_.append("<").append(name).append(">").append(value);
    text_.append("</").append(name).append(">").append(kLineEnd);
}

void XmlRequestWriter::elementWithAttributes(std::string_view name, std::string_view attributes,
                                             std::string_view value) {
    text_.append("<").append(name).append(" ").append(attributes).append(">");
    appendEscaped(value);
    text_.append("</").append(name).append(">").append(kLineEnd);
}

void XmlRequestWriter::bareElement(std::string_view name, std::string_view value) {
    text_.append("<").append(name).append(">");
    appendEscaped(value);
    text_.append("</").append(name).append(">");
}

// Escaping straight into the wiped buffer leaves no temporary copy of a credential behind.
void XmlRequestWriter::appendEscaped(std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '"': text_.append("&quot;"); break;
            case '&': text_.append("&amp;"); break;
            case '\'': text_.append("&apos;"); break;
            case '<': text_.append("&lt;"); break;
            case '>': text_.append("&gt;"); break;
            default: text_.push_back(c); break;
        }
    }
}

}  // namespace vorna::broker
