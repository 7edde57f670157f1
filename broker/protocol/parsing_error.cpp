#include "broker/protocol/parsing_error.h"

#include "broker/runtime/broker_log.h"

namespace vorna::broker {

namespace {
constexpr const char* kPrefix = "Failed to parse broker response: ";
}

ParsingError ParsingError::missingElement(std::string element) {
    return {Kind::MissingElement, std::move(element), {}, {}};
}

ParsingError ParsingError::invalidElementValue(std::string element, std::string value) {
    return {Kind::InvalidElementValue, std::move(element), {}, std::move(value)};
}

ParsingError ParsingError::missingAttribute(std::string element, std::string attribute) {
    return {Kind::MissingAttribute, std::move(element), std::move(attribute), {}};
}

ParsingError ParsingError::invalidAttributeValue(std::string element, std::string attribute,
                                                 std::string value) {
    return {Kind::InvalidAttributeValue, std::move(element), std::move(attribute),
            std::move(value)};
}

ParsingError ParsingError::unknownResponseType(std::string element) {
    return {Kind::UnknownResponseType, std::move(element), {}, {}};
}

std::string ParsingError::message() const {
    std::string text = kPrefix;
    switch (kind) {
        case Kind::MissingElement:
            return text + "Could not find <" + element + "> element.";
        case Kind::InvalidElementValue:
            return text + "Invalid value for <" + element + "> element: " + value + ".";
        case Kind::MissingAttribute:
            return text + "Could not find '" + attribute + "' attribute on <" + element +
                   "> element.";
        case Kind::InvalidAttributeValue:
            return text + "Invalid value: " + value + " for '" + attribute + "' attribute on <" +
                   element + "> element.";
        case Kind::UnknownResponseType:
            return text + "Unknown response type <" + element + ">.";
    }
    broker_assert_fail("ParsingError::message", __LINE__);
}

ParsingException::ParsingException(ParsingError error)
    : error_(std::move(error)), message_(error_.message()) {}

}  // namespace vorna::broker
