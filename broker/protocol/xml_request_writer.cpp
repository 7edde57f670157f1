#include "broker/protocol/xml_request_writer.h"

#include <string>

#include "broker/runtime/text_utils.h"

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

// The escaped copy may hold a credential: it is wiped as soon as it is written.
void XmlRequestWriter::appendEscaped(std::string_view value) {
    std::string escaped = xml_escape(value);
    text_.append(escaped);
    secure_string_clear(escaped);
}

}  // namespace vorna::broker
