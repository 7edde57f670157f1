#pragma once
// Extra options typed at the start-up prompt as one JSON line, turned into an argument list.

#include <stdexcept>
#include <string>
#include <vector>

namespace vorna::cmdline {

// Base of the extra-option errors; never thrown by itself.
class ExtraArgsParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class ExtraArgsJSONParseError : public ExtraArgsParseError {
public:
    using ExtraArgsParseError::ExtraArgsParseError;
};

// The prompt written before the line is read.
std::string extraArgsPrompt();

// {"--username":"alice","flags":["--use-egl"]} gives "vorna_client", "--username", "alice",
// "--use-egl": the keys are taken in ascending order. A string value follows its
// key; a number as a decimal integer ("0" unless a whole number in the 32-bit range); a
// boolean as "1" or "0". Throws ExtraArgsJSONParseError for text that is not JSON, a "flags"
// that is not an array and a null, array or object value. A top-level value other than an
// object (an array, a text, a number) gives no options; a flag that is not a text gives an
// empty argument.
std::vector<std::string> extraArgsFromJson(const std::string& json);

}  // namespace vorna::cmdline
