#include "core/imaging/json_utils.h"

#include <memory>
#include <stdexcept>

namespace vorna::imaging {
namespace {

// The reader throws, rather than reports, for some texts (nesting deeper than its stack
// limit): those are parse failures like any other.
template <typename Parse>
bool parseGuarded(Json::Value& value, std::string* errors, Parse parse) {
    std::string readerErrors;
    Json::Value parsed;
    bool ok = false;
    try {
        ok = parse(parsed, readerErrors);
    } catch (const Json::Exception& e) {
        readerErrors = e.what();
    }
    if (!ok) {
        if (errors) *errors = readerErrors;
        return false;
    }
    value = std::move(parsed);
    return true;
}

bool parseRange(const char* begin, const char* end, Json::Value& value, std::string* errors) {
    return parseGuarded(value, errors, [&](Json::Value& parsed, std::string& readerErrors) {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(begin, end, &parsed, &readerErrors);
    });
}

bool parseStream(std::istream& in, Json::Value& value, std::string* errors) {
    return parseGuarded(value, errors, [&](Json::Value& parsed, std::string& readerErrors) {
        Json::CharReaderBuilder builder;
        return Json::parseFromStream(builder, in, &parsed, &readerErrors);
    });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool parseJson(const std::string& text, Json::Value& value) {
    return parseRange(text.data(), text.data() + text.size(), value, nullptr);
}

bool parseJson(const std::string& text, Json::Value& value, std::string& errors) {
    return parseRange(text.data(), text.data() + text.size(), value, &errors);
}

// Parsed as a string: the reader's error position reads the byte after a closing carriage
// return, which a string has (its terminator) and a vector need not.
bool parseJson(const std::vector<char>& bytes, Json::Value& value) {
    return parseJson(std::string(bytes.begin(), bytes.end()), value);
}

bool parseJson(const std::vector<char>& bytes, Json::Value& value, std::string& errors) {
    return parseJson(std::string(bytes.begin(), bytes.end()), value, errors);
}

bool parseJsonStream(std::istream& in, Json::Value& value) {
    return parseStream(in, value, nullptr);
}

bool parseJsonStream(std::istream& in, Json::Value& value, std::string& errors) {
    return parseStream(in, value, &errors);
}

Json::Value parseJsonString(const std::string& text) {
    Json::Value value;
    std::string errors;
    if (!parseJson(text, value, errors)) {
        throw std::runtime_error("Failure in parsing json typed string: " + errors);
    }
    return value;
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, value);
}

bool isJsonText(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    if (last - first < 2) return false;
    const char open = text[first];
    const char close = text[last - 1];
    if (!((open == '{' && close == '}') || (open == '[' && close == ']'))) return false;
    try {
        parseJsonString(text);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string styledJson(const Json::Value& value) {
    // Peers' logs and tests compare against the styled writer's layout, which has no
    // StreamWriterBuilder equivalent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

}  // namespace vorna::imaging
