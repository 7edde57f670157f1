// Loads the fixture answers of testdata/ for the response reader tests. A fixture may say
// "@VERSION@" where the root's version goes, so that one answer is read under both versions.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "broker/protocol/response_document.h"
#include "broker/protocol/version.h"

namespace vorna::broker::testing {

inline std::string fixture_text(const std::string& name, const Version& version) {
    const char* source = std::getenv("VORNA_SOURCE_DIR");
    const std::string path =
        std::string(source ? source : ".") + "/broker/protocol/testdata/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const std::string marker = "@VERSION@";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), version.envelopeText());
    }
    return text;
}

inline std::unique_ptr<BrokerResponseDocument> parse_text(const std::string& text) {
    auto document = BrokerResponseDocument::parse(text);
    if (!document) throw std::runtime_error("fixture does not parse: " + document.error());
    return std::move(*document);
}

inline std::unique_ptr<BrokerResponseDocument> load_fixture(const std::string& name,
                                                            const Version& version) {
    return parse_text(fixture_text(name, version));
}

inline std::string missing_element(const std::string& element) {
    return "Failed to parse broker response: Could not find <" + element + "> element.";
}

}  // namespace vorna::broker::testing
