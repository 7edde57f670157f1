// The JSON reader and writer settings the imaging framework parses and writes documents with.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include <json/json.h>

namespace vorna::imaging {

bool parseJson(const std::string& text, Json::Value& value);
bool parseJson(const std::string& text, Json::Value& value, std::string& errors);
bool parseJson(const std::vector<char>& bytes, Json::Value& value);
bool parseJson(const std::vector<char>& bytes, Json::Value& value, std::string& errors);
bool parseJsonStream(std::istream& in, Json::Value& value);
bool parseJsonStream(std::istream& in, Json::Value& value, std::string& errors);
// Throws std::runtime_error "Failure in parsing json typed string: <reader's error text>".
Json::Value parseJsonString(const std::string& text);
// Default writer settings with an indentation of three spaces.
std::string writeJson(const Json::Value& value);
// True for a braced object or bracketed array text (surrounding blanks allowed) that parses.
bool isJsonText(const std::string& text);
// jsoncpp's styled text of a value.
std::string styledJson(const Json::Value& value);

}  // namespace vorna::imaging
