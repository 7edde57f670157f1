// Answers as a newer peer writes them: the same XML document with an attribute on every
// element and an element inside every element that holds elements, neither of which this
// client knows. A reader that takes what it knows and passes over the rest reads both alike.
#pragma once

#include <string>

namespace vorna::testing {

// The unknown attribute of with_unknown_xml.
inline constexpr const char* kUnknownXmlAttribute = "newer-attribute=\"2.9\"";
// The unknown element of with_unknown_xml: an attribute, a child with text and an empty one.
inline constexpr const char* kUnknownXmlElement =
    "<newer-element state=\"on\"><newer-child>x</newer-child><newer-empty/></newer-element>";

// `document` with kUnknownXmlAttribute on every element but the root, and kUnknownXmlElement
// as the first child of every element but the root that holds elements and as the last child
// of the root (the answer itself stays the root's first child). Texts, the elements' values,
// are kept as they are; the prologue, comments and CDATA sections too. The document must be
// well formed, with no '>' inside attribute values.
std::string with_unknown_xml(const std::string& document);

}  // namespace vorna::testing
