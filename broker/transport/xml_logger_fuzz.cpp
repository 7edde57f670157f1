// libFuzzer target: broker answers as the XML logger renders and masks them, by element
// names alone and by element names and paths.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "broker/transport/xml_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vorna::broker::XmlLogger byName({"vorna-client", "result", "text"},
                                                 {"password", "name"}, {});
    static const vorna::broker::XmlLogger byPath(
        {"result"}, {"password"}, {"<vorna-client>", "<vorna-client><hello-resp><text>"});
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(text.data());
    } catch (const rapidxml::parse_error&) {
        return 0;
    }
    for (const vorna::broker::XmlLogger* logger : {&byName, &byPath}) {
        for (const auto& line : logger->render(document)) {
            // A masked password never shows its value.
            if (line.find("<password>") != std::string::npos &&
                line.find("<password>*****</password>") == std::string::npos &&
                line.find("do-not-log") == std::string::npos)
                __builtin_trap();
        }
    }
    return 0;
}
