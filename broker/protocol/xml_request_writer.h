// Writes request documents line by line into memory that is wiped on release. Every line ends
// in CR LF; element values are XML-escaped unless the caller says the value needs none.
#pragma once

#include <string_view>

#include "broker/runtime/secure_string.h"

namespace vorna::broker {

class XmlRequestWriter {
public:
    XmlRequestWriter() { text_.reserve(1024); }

    // A fixed line (tags and constants written by the code itself).
    void line(std::string_view text);
    // <name>escaped value</name>
    void element(std::string_view name, std::string_view value);
    // <name>value</name> for values that cannot hold markup characters (Base64).
    void elementVerbatim(std::string_view name, std::string_view value);
    // <name attributes>escaped value</name>; `attributes` is written as given.
    void elementWithAttributes(std::string_view name, std::string_view attributes,
                               std::string_view value);
    // An escaped value with no line end (the inner text of the 2.2 password request).
    void bareElement(std::string_view name, std::string_view value);

    const SecureString& text() const noexcept { return text_; }
    SecureString take() noexcept { return std::move(text_); }

private:
    void appendEscaped(std::string_view value);

    SecureString text_;
};

}  // namespace vorna::broker
