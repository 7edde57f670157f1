// A fuzz input read as a program's command line: the program's name, then one argument per
// line of the input (an empty input is one empty argument).
#pragma once

#include <string>
#include <vector>

namespace vorna::testing {

inline std::vector<std::string> argumentsFromLines(const std::string& text, std::string program) {
    std::vector<std::string> arguments{std::move(program)};
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        arguments.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace vorna::testing
