// libFuzzer target: broker answers as the XML logger renders and masks them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "broker/transport/xml_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vorna::broker::XmlLogger logger({"vorna-client", "result", "text"},
                                                 {"password", "name"}, {});
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(text.data());
    } catch (const rapidxml::parse_error&) {
        return 0;
    }
    for (const auto& line : logger.render(document)) {
        // A masked password never shows its value.
        if (line.find("<password>") != std::string::npos &&
            line.find("<password>*****</password>") == std::string::npos &&
            line.find("do-not-log") == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
