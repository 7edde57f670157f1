#include "broker/transport/xml_logger.h"

#include <iterator>
#include <string_view>

#include <rapidxml/rapidxml_print.hpp>

#include "broker/runtime/broker_log.h"

namespace vorna::broker {
namespace {

using Node = rapidxml::xml_node<char>;

constexpr std::string_view kMasked = "*****";
constexpr std::string_view kProtectedLine = "Protected Info *****";

std::string_view nameOf(const Node& node) {
    return {node.name(), node.name_size()};
}

bool contains(const SecureString& line, const std::string& needle) {
    return line.find(needle) != SecureString::npos;
}

// An element printed whole on one line: no children, or a single text child.
bool printsOnOneLine(const Node& node) {
    if (node.type() != rapidxml::node_element) return true;
    const Node* child = node.first_node();
    return child == nullptr ||
           (child->next_sibling() == nullptr && child->type() == rapidxml::node_data);
}

// "<root><child>...<node>" over the ancestors that have a name.
std::string pathOf(const Node& node) {
    std::string path;
    for (const Node* n = &node; n != nullptr; n = n->parent()) {
        if (n->name_size() == 0) continue;
        path.insert(0, "<" + std::string(nameOf(*n)) + ">");
    }
    return path;
}

// Whether the path of `node` is one of `paths`. The path is written out only for an entry of
// its length: written for every line, a deep answer of long names copied it once per line.
bool pathIsOneOf(const Node& node, const std::vector<std::string>& paths) {
    std::size_t length = 0;
    for (const Node* n = &node; n != nullptr; n = n->parent()) {
        if (n->name_size() != 0) length += n->name_size() + 2;
    }
    for (const std::string& entry : paths) {
        if (entry.size() == length && entry == pathOf(node)) return true;
    }
    return false;
}

// The do-not-log rule: <text ... do-not-log="true" ...>value</text> keeps all but the value.
bool maskDoNotLogText(SecureString& line) {
    const std::size_t open = line.find("<text");
    if (open == SecureString::npos) return false;
    const std::size_t after = open + 5;
    if (after >= line.size() || line[after] == '>') return false;
    const std::size_t attribute = line.find(" do-not-log=\"true\"", after);
    if (attribute == SecureString::npos) return false;
    const std::size_t close = line.find('>', attribute);
    if (close == SecureString::npos) return false;
    const std::size_t end = line.find("</text>", close + 1);
    if (end == SecureString::npos || end == close + 1) return false;
    line.replace(close + 1, end - close - 1, kMasked);
    return true;
}

void wipeAll(std::vector<SecureString>& lines) {
    for (SecureString& line : lines) crypto::wipe(line);
    lines.clear();
}

}  // namespace

XmlLogger::XmlLogger(std::vector<std::string> loggedElements,
                     std::vector<std::string> protectedElements,
                     std::vector<std::string> loggedPaths)
    : loggedElements_(std::move(loggedElements)),
      protectedElements_(std::move(protectedElements)),
      loggedPaths_(std::move(loggedPaths)) {}

void XmlLogger::log(const rapidxml::xml_document<char>& document) const {
    Lines lines = render(document);
    for (const SecureString& line : lines)
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "XML: %s", line.c_str());
    wipeAll(lines);
}

std::vector<SecureString> XmlLogger::render(const rapidxml::xml_document<char>& document) const {
    Lines lines;
    for (const Node* node = document.first_node(); node != nullptr; node = node->next_sibling())
        renderNode(*node, 0, lines);
    return lines;
}

void XmlLogger::renderNode(const Node& node, int level, Lines& out) const {
    const Node& element =
        (node.type() == rapidxml::node_element || node.parent() == nullptr) ? node : *node.parent();
    SecureString line;
    line.append(static_cast<std::size_t>(level), '\t');
    if (isProtectedElement(node)) {
        // One masked line, whatever the element holds: text, CDATA sections or elements.
        line.append("<").append(nameOf(node)).append("/>");
        finishLine(std::move(line), element, out);
        return;
    }
    if (printsOnOneLine(node)) {
        rapidxml::print(std::back_inserter(line), node, 0);
        const std::size_t lastBreak = line.rfind('\n');
        if (lastBreak != SecureString::npos) line.erase(lastBreak, 1);
        finishLine(std::move(line), element, out);
        return;
    }
    line.append("<").append(nameOf(node));
    rapidxml::internal::print_attributes(std::back_inserter(line), &node, 0);
    line.append(">");
    finishLine(std::move(line), element, out);
    for (const Node* child = node.first_node(); child != nullptr; child = child->next_sibling())
        renderNode(*child, level + 1, out);
    SecureString closing;
    closing.append(static_cast<std::size_t>(level), '\t');
    closing.append("</").append(nameOf(node)).append(">");
    finishLine(std::move(closing), element, out);
}

bool XmlLogger::isProtectedElement(const Node& node) const {
    if (node.type() != rapidxml::node_element) return false;
    for (const std::string& name : protectedElements_)
        if (nameOf(node) == name) return true;
    return false;
}

void XmlLogger::finishLine(SecureString line, const Node& element, Lines& out) const {
    SecureString expanded;
    expanded.reserve(line.size() + 16);
    for (char c : line) {
        if (c == '\t')
            expanded.append("  ");
        else
            expanded.push_back(c);
    }
    crypto::wipe(line);
    mask(expanded, element);
    out.push_back(std::move(expanded));
}

void XmlLogger::mask(SecureString& line, const Node& element) const {
    if (maskDoNotLogText(line)) return;

    for (const std::string& name : protectedElements_) {
        std::size_t at = line.find("<" + name + "/>");
        if (at == SecureString::npos) at = line.find("<" + name + ">");
        if (at == SecureString::npos) continue;
        SecureString masked;
        masked.append(at, ' ');
        masked.append("<")
            .append(name)
            .append(">")
            .append(kMasked)
            .append("</")
            .append(name)
            .append(">");
        line = std::move(masked);
        return;
    }

    if (pathIsOneOf(element, loggedPaths_)) return;

    for (const std::string& name : loggedElements_) {
        if (contains(line, "<" + name) || contains(line, "</" + name) ||
            contains(line, "<" + name + "/>"))
            return;
    }
    crypto::wipe(line);
    line.assign(kProtectedLine);
}

}  // namespace vorna::broker
