#include "broker/protocol/resource_list_response.h"

#include <array>
#include <string_view>

namespace vorna::broker {

namespace {

// Operation names in the order of cDESKTOP_ENTRY::operationAllowed.
constexpr std::array<std::string_view, 5> kOperations{
    "CMD_OS_RESTART", "CMD_PWR_DOWN", "CMD_PWR_UP", "CMD_PWR_SLEEP", "CMD_PWR_RESUME"};

ResourceRecord readResource(const XmlNode& element) {
    ResourceRecord record;
    record.resourceName = required_child_text(element, "resource-name");
    record.resourceId = required_child_text(element, "resource-id");
    record.resourceType = required_child_text(element, "resource-type");
    record.sessionType =
        attribute_value(*find_child(element, "resource-type"), "session-type").value_or("VDI");
    record.resourceState = required_child_text(element, "resource-state");
    record.healthState = optional_child_text(element, "health-state");

    const XmlNode* protocols = find_child(element, "protocols");
    if (protocols == nullptr) throw ParsingException(ParsingError::missingElement("protocols"));
    const auto protocolElements = children_named(*protocols, "protocol");
    if (protocolElements.empty()) throw ParsingException(ParsingError::missingElement("protocol"));
    for (const XmlNode* protocol : protocolElements)
        record.protocols.push_back(element_text(*protocol));

    if (const XmlNode* icons = find_child(element, "icons")) {
        const auto iconElements = children_named(*icons, "icon");
        if (iconElements.empty()) throw ParsingException(ParsingError::missingElement("icon"));
        record.icons.emplace();
        for (const XmlNode* icon : iconElements) {
            if (auto size = attribute_value(*icon, "size"))
                record.icons->emplace_back(std::move(*size), element_text(*icon));
        }
    }
    if (const XmlNode* operations = find_child(element, "supported-operations")) {
        record.supportedOperations.emplace();
        for (const XmlNode* operation : children_named(*operations, "supported-operation")) {
            record.supportedOperations->push_back(element_text(*operation));
        }
    }
    return record;
}

}  // namespace

ParseResult<ResourceRecord> parse_resource(const XmlNode& resource) {
    try {
        return readResource(resource);
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
}

BrokerResponseResult parse_get_resource_list_resp(const XmlNode& response, const Version& version) {
    auto result = parse_result(response);
    if (!result) return makeParsingFailure(std::move(result.error()));
    std::vector<ResourceRecord> resources;
    for (const XmlNode* resource : children_named(response, "resource")) {
        auto record = parse_resource(*resource);
        if (!record) return makeParsingFailure(std::move(record.error()));
        resources.push_back(std::move(*record));
    }
    return std::make_unique<VornaBrokerGetResourceListResponse>(version, std::move(*result),
                                                                std::move(resources));
}

client::cDESKTOP_ENTRY ResourceRecord::toDesktopEntry() const {
    client::cDESKTOP_ENTRY entry;
    entry.name = resourceName;
    entry.id = resourceId;
    entry.type = resourceType;
    entry.sessionType = sessionType;
    entry.state = resourceState;
    entry.health = healthState.value_or("");
    entry.protocols = protocols;
    entry.brokerProtocolVersion.clear();
    if (icons) {
        for (const auto& [size, icon] : *icons) {
            entry.iconSizes.push_back(size);
            entry.icons.push_back(icon);
        }
    }
    if (supportedOperations) {
        for (const std::string& operation : *supportedOperations) {
            for (std::size_t flag = 0; flag < kOperations.size(); ++flag) {
                if (operation == kOperations[flag]) entry.operationAllowed[flag] = true;
            }
        }
    }
    return entry;
}

client::cDESKTOP_LIST_RESULT VornaBrokerGetResourceListResponse::getDesktopList() const {
    client::cDESKTOP_LIST_RESULT list;
    const std::string protocolVersion =
        std::to_string(version().major) + "." + std::to_string(version().minor);
    for (const ResourceRecord& record : resources_) {
        list.push_back(record.toDesktopEntry());
        list.back().brokerProtocolVersion = protocolVersion;
    }
    return list;
}

}  // namespace vorna::broker
