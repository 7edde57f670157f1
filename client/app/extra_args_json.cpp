#include "client/app/extra_args_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string_view>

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

// The reader's message quotes the text it stopped in ("...; last read: '<text>'", "number
// overflow parsing '<text>'"). The line often carries a password and the message goes to
// standard error, so the quote is left out and the reason kept.
std::string withoutQuotedInput(std::string what) {
    static constexpr std::string_view kLastRead = "; last read: '";
    static constexpr std::string_view kOverflow = "number overflow parsing";
    if (const size_t at = what.find(kLastRead); at != std::string::npos) {
        what.erase(at);
    }
    if (const size_t at = what.find(kOverflow); at != std::string::npos) {
        what.erase(at + kOverflow.size());
    }
    return what;
}

// Where and why the reader stopped. Besides bad syntax the reader stops on a number too large
// for a double, which it reports as a range error rather than a parse error: both must reach
// the user as a parse error of the typed line, never escape as another exception.
class ReaderStop final : public nlohmann::json_sax<nlohmann::json> {
public:
    size_t charactersRead = 0;
    std::string what;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::json::exception& error) override {
        charactersRead = position;
        what = withoutQuotedInput(error.what());
        return false;
    }
};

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
    ReaderStop stop;
    if (!nlohmann::json::sax_parse(json, &stop)) {
        // The reader counts the character it stopped at from 1; the offset counts from 0.
        const size_t offset = stop.charactersRead > 0 ? stop.charactersRead - 1 : 0;
        throw ExtraArgsJSONParseError("Parse error at " + std::to_string(offset) + ": " +
                                      stop.what);
    }
    const nlohmann::json document = nlohmann::json::parse(json);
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
