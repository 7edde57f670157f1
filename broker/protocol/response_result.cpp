#include "broker/protocol/response_result.h"

#include "broker/runtime/broker_log.h"

namespace vorna::broker {

ParseResult<ResponseResult> parse_result(const XmlNode& response) {
    const XmlNode* result = find_child(response, "result");
    if (result == nullptr) return makeParsingFailure(ParsingError::missingElement("result"));
    const XmlNode* resultId = find_child(*result, "result-id");
    if (resultId == nullptr) return makeParsingFailure(ParsingError::missingElement("result-id"));
    return ResponseResult{optional_child_text(*result, "result-str"), element_text(*resultId)};
}

ResponseResult parse_result_or_throw(const XmlNode& response) {
    auto result = parse_result(response);
    if (!result) throw ParsingException(std::move(result.error()));
    return std::move(*result);
}

client::BrokerResult to_broker_result(const std::optional<std::string>& resultStr,
                                      client::BrokerResult::eERROR_CODE code) {
    if (resultStr) return client::BrokerResult(code, *resultStr);
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Failed to process <result> element in response: missing result-str");
    return client::BrokerResult(client::BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
}

ParseResult<std::optional<VariableMap>> parse_variables(std::string_view containerName,
                                                        const XmlNode& parent) {
    const XmlNode* container = find_child(parent, containerName);
    if (container == nullptr) return std::optional<VariableMap>();
    VariableMap variables;
    for (const XmlNode* variable : children_named(*container, "variable")) {
        const XmlNode* name = find_child(*variable, "name");
        if (name == nullptr) return makeParsingFailure(ParsingError::missingElement("name"));
        const XmlNode* value = find_child(*variable, "value");
        if (value == nullptr) return makeParsingFailure(ParsingError::missingElement("value"));
        const auto entry = static_cast<uint32_t>(variables.size());
        variables.emplace(entry, Variable{element_text(*name), element_text(*value)});
    }
    if (variables.empty()) return std::optional<VariableMap>();
    return std::optional<VariableMap>(std::move(variables));
}

BrokerResponseResult parse_perform_operation_resp(const XmlNode& response, const Version& version) {
    auto result = parse_result(response);
    if (!result) return makeParsingFailure(std::move(result.error()));
    return std::make_unique<VornaBrokerPerformOperationResponse>(version, std::move(*result));
}

}  // namespace vorna::broker
