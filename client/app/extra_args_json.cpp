#include "client/app/extra_args_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vorna::cmdline {
namespace {

constexpr const char* kProgramName = "vorna_client";

std::string numberText(const nlohmann::json& value) {
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    const double number = value.get<double>();
    if (value.is_number_integer() || value.is_number_unsigned() ||
        (std::isfinite(number) && number == std::floor(number))) {
        if (number >= kMin && number <= kMax) return std::to_string(static_cast<int32_t>(number));
    }
    return "0";
}

}  // namespace

std::string extraArgsPrompt() {
    return "Arguments should be specified with '-' prefixes and flags specified under a 'flags' "
           "section.\n"
           "For example: {\"--username\": \"alice\",\"flags\": [\"--use-egl\"]}\n"
           "For a more detailed description of the format, please see the help by using flag "
           "--help.\n"
           "Please enter extra arguments (as JSON): ";
}

std::vector<std::string> extraArgsFromJson(const std::string& json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error& e) {
        // The reader counts the character it stopped at from 1; the offset counts from 0.
        const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        throw ExtraArgsJSONParseError("Parse error at " + std::to_string(offset) + ": " + e.what());
    }
    std::vector<std::string> arguments{kProgramName};
    if (!document.is_object()) return arguments;
    for (const auto& [key, value] : document.items()) {  // keys in ascending order
        if (key == "flags") {
            if (!value.is_array()) throw ExtraArgsJSONParseError("Flags must be an array");
            for (const auto& element : value) {
                arguments.push_back(element.is_string() ? element.get<std::string>() : "");
            }
        } else if (value.is_string()) {
            arguments.push_back(key);
            arguments.push_back(value.get<std::string>());
        } else if (value.is_number()) {
            arguments.push_back(key);
            arguments.push_back(numberText(value));
        } else if (value.is_boolean()) {
            arguments.push_back(key);
            arguments.emplace_back(value.get<bool>() ? "1" : "0");
        } else {
            throw ExtraArgsJSONParseError(
                "The value of " + key +
                " must be one of the supported JSON data type: string, boolean or number");
        }
    }
    return arguments;
}

}  // namespace vorna::cmdline
