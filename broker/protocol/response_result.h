// The result element and the variable lists that most answers carry, the conversion of a
// read result into a BrokerResult, and the perform-operation answer, which holds only a result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/variable_map.h"

namespace vorna::broker {

struct ResponseResult {
    std::optional<std::string> resultStr;
    std::string resultId;

    friend bool operator==(const ResponseResult&, const ResponseResult&) = default;
};

ParseResult<ResponseResult> parse_result(const XmlNode& response);
// The same, raising ParsingException instead of returning the error.
ResponseResult parse_result_or_throw(const XmlNode& response);

// A failure code with the broker's words; without them the answer counts as mangled.
client::BrokerResult to_broker_result(const std::optional<std::string>& resultStr,
                                      client::BrokerResult::eERROR_CODE code);

// The `variable` entries of the container child named `containerName`; no map when there is
// no container or it holds no variable.
ParseResult<std::optional<VariableMap>> parse_variables(std::string_view containerName,
                                                        const XmlNode& parent);

class VornaBrokerPerformOperationResponse final : public iVornaBrokerResponse {
public:
    VornaBrokerPerformOperationResponse(const Version& version, ResponseResult result)
        : iVornaBrokerResponse(version), result_(std::move(result)) {}

    const std::optional<std::string>& resultStr() const noexcept { return result_.resultStr; }
    const std::string& resultId() const noexcept { return result_.resultId; }

private:
    ResponseResult result_;
};

BrokerResponseResult parse_perform_operation_resp(const XmlNode& response, const Version& version);

}  // namespace vorna::broker
