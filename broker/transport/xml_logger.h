// Logs broker XML documents one line per element, masking everything not known to be harmless:
// protected elements keep their tags but lose their value, the text of a `text` element marked
// do-not-log="true" becomes "*****", and any other unknown line becomes "Protected Info *****".
#pragma once

#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "broker/transport/secure_memory.h"

namespace vorna::broker {

class XmlLogger {
public:
    // `loggedElements`: lines naming these elements are logged as they are.
    // `protectedElements`: these elements' values are replaced by "*****".
    // `loggedPaths`: element paths ("<a><b><c>") whose lines are logged as they are.
    XmlLogger(std::vector<std::string> loggedElements, std::vector<std::string> protectedElements,
              std::vector<std::string> loggedPaths);
    virtual ~XmlLogger() = default;

    // Logs the document at level 2 as "XML: <line>", one masked line per element line.
    virtual void log(const rapidxml::xml_document<char>& document) const;

    // The masked lines `log` would write, in order.
    std::vector<SecureString> render(const rapidxml::xml_document<char>& document) const;

    const std::vector<std::string>& loggedElements() const noexcept { return loggedElements_; }
    const std::vector<std::string>& protectedElements() const noexcept {
        return protectedElements_;
    }
    const std::vector<std::string>& loggedPaths() const noexcept { return loggedPaths_; }

private:
    using Lines = std::vector<SecureString>;

    void renderNode(const rapidxml::xml_node<char>& node, int level, Lines& out) const;
    void finishLine(SecureString line, const rapidxml::xml_node<char>& element, Lines& out) const;
    bool isProtectedElement(const rapidxml::xml_node<char>& node) const;
    void mask(SecureString& line, const rapidxml::xml_node<char>& element) const;

    std::vector<std::string> loggedElements_;
    std::vector<std::string> protectedElements_;
    std::vector<std::string> loggedPaths_;
};

}  // namespace vorna::broker
