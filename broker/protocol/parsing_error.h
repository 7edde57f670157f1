// How every reader of a broker's answer reports failure: a ParsingError value inside a
// tl::expected result. Nested reading steps may throw ParsingException; each reader's entry
// catches it, so none ever leaves a reader.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <tl/expected.hpp>

namespace vorna::broker {

struct ParsingError {
    enum class Kind : std::int32_t {
        MissingElement = 0,
        InvalidElementValue = 1,
        MissingAttribute = 2,
        InvalidAttributeValue = 3,
        UnknownResponseType = 4,
    };

    Kind kind = Kind::MissingElement;
    std::string element;
    std::string attribute;  // empty unless the kind names an attribute
    std::string value;      // empty unless the kind carries the offending value

    static ParsingError missingElement(std::string element);
    static ParsingError invalidElementValue(std::string element, std::string value);
    static ParsingError missingAttribute(std::string element, std::string attribute);
    static ParsingError invalidAttributeValue(std::string element, std::string attribute,
                                              std::string value);
    static ParsingError unknownResponseType(std::string element);

    // The one-line text the broker link logs for a failed read.
    std::string message() const;

    friend bool operator==(const ParsingError&, const ParsingError&) = default;
};

template <typename T>
using ParseResult = tl::expected<T, ParsingError>;

inline tl::unexpected<ParsingError> makeParsingFailure(ParsingError error) {
    return tl::unexpected<ParsingError>(std::move(error));
}

class ParsingException : public std::exception {
public:
    explicit ParsingException(ParsingError error);
    const char* what() const noexcept override { return message_.c_str(); }
    ParsingError error() const { return error_; }

private:
    ParsingError error_;
    std::string message_;
};

}  // namespace vorna::broker
