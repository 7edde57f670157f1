// The get-resource-list-resp answer: one record per desktop the user may use, and their
// conversion into the desktop entries the library hands out.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_result.h"

namespace vorna::broker {

struct ResourceRecord {
    std::string resourceName;
    std::string resourceId;
    std::string resourceType;
    std::string sessionType;
    std::string resourceState;
    std::optional<std::string> healthState;
    std::vector<std::string> protocols;
    std::optional<std::vector<std::pair<std::string, std::string>>> icons;  // {size, icon}
    std::optional<std::vector<std::string>> supportedOperations;

    client::cDESKTOP_ENTRY toDesktopEntry() const;
};

class VornaBrokerGetResourceListResponse final : public iVornaBrokerResponse {
public:
    VornaBrokerGetResourceListResponse(const Version& version, ResponseResult result,
                                       std::vector<ResourceRecord> resources)
        : iVornaBrokerResponse(version),
          result_(std::move(result)),
          resources_(std::move(resources)) {}

    const std::optional<std::string>& resultStr() const noexcept { return result_.resultStr; }
    const std::string& resultId() const noexcept { return result_.resultId; }
    const std::vector<ResourceRecord>& resources() const noexcept { return resources_; }

    client::cDESKTOP_LIST_RESULT getDesktopList() const;

private:
    ResponseResult result_;
    std::vector<ResourceRecord> resources_;
};

ParseResult<ResourceRecord> parse_resource(const XmlNode& resource);
BrokerResponseResult parse_get_resource_list_resp(const XmlNode& response, const Version& version);

}  // namespace vorna::broker
