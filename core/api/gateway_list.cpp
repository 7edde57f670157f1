#include "core/api/gateway_list.h"

#include <expat.h>

#include <memory>
#include <utility>

namespace vorna::session {
namespace {

// <gateways> is depth 1, <gateway> and <grouping> 2, their children 3: nothing deeper is read,
// so deeper elements are parsed but not kept.
constexpr int kKeptDepth = 3;

struct TreeBuilder {
    XML_Parser parser = nullptr;
    transport::XmlElement root;
    std::vector<transport::XmlElement*> open;  // the kept elements from the root down
    int depth = 0;
    std::string error;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& tree = *static_cast<TreeBuilder*>(data);
    ++tree.depth;
    if (tree.depth > kKeptDepth) return;
    transport::XmlElement* element = &tree.root;
    if (tree.depth > 1) {
        element = &tree.open.back()->children.emplace_back();
    }
    element->name = name;
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        element->attributes.emplace_back(attribute[0], attribute[1]);
    }
    tree.open.push_back(element);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& tree = *static_cast<TreeBuilder*>(data);
    if (tree.depth <= kKeptDepth) tree.open.pop_back();
    --tree.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto& tree = *static_cast<TreeBuilder*>(data);
    if (tree.depth > kKeptDepth || tree.open.empty() || length <= 0) return;
    tree.open.back()->text.append(text, static_cast<size_t>(length));
}

// A document type could define entities; the element the connect-text reader writes has none.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& tree = *static_cast<TreeBuilder*>(data);
    tree.error = "the gateway list declares a document type";
    XML_StopParser(tree.parser, XML_FALSE);
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

bool buildTree(std::string_view text, TreeBuilder& tree) {
    if (text.size() > kGatewayListMaxBytes) {
        tree.error = "the gateway list is too large";
        return false;
    }
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        tree.error = "no XML parser for the gateway list";
        return false;
    }
    tree.parser = parser.get();
    XML_SetUserData(parser.get(), &tree);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    const XML_Status status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK) {
        if (tree.error.empty()) {
            tree.error = std::string("the gateway list is not well-formed XML: ") +
                         XML_ErrorString(XML_GetErrorCode(parser.get()));
        }
        return false;
    }
    return true;
}

SessionGateway fromParameters(transport::TargetConnectionParameters gateway) {
    return {std::move(gateway.gatewayEndpoint.ipAddress),
            std::move(gateway.gatewayEndpoint.hostname),
            std::move(gateway.gatewayEndpoint.port),
            std::move(gateway.connectToken),
            std::move(gateway.connectTag),
            gateway.latencyOffset};
}

transport::TargetConnectionParameters toParameters(SessionGateway gateway,
                                                   const std::string& group) {
    transport::TargetConnectionParameters target;
    target.gatewayEndpoint.ipAddress = std::move(gateway.address);
    target.gatewayEndpoint.hostname = std::move(gateway.hostname);
    target.gatewayEndpoint.port = std::move(gateway.port);
    target.gatewayEndpoint.mode = transport::kConnectionRelay;
    target.connectToken = std::move(gateway.connectToken);
    target.connectTag = std::move(gateway.connectTag);
    target.group = group;
    target.latencyOffset = gateway.latencyOffset;
    return target;
}

}  // namespace

bool readGatewayList(std::string_view text, bool keepDuplicates, SessionGatewayList& out,
                     std::string& error) {
    out.clear();
    TreeBuilder tree;
    if (!buildTree(text, tree)) {
        error = tree.error;
        return false;
    }
    if (tree.root.name != "gateways") return true;
    for (transport::GatewayGroup& group : transport::parseGatewayList(&tree.root, keepDuplicates)) {
        SessionGatewayEntry entry{std::move(group.id), group.exclusive, {}};
        for (transport::TargetConnectionParameters& gateway : group.gateways) {
            entry.gateways.push_back(fromParameters(std::move(gateway)));
        }
        out.push_back(std::move(entry));
    }
    return true;
}

std::vector<transport::GatewayGroup> toGatewayGroups(SessionGatewayList list) {
    std::vector<transport::GatewayGroup> groups;
    for (SessionGatewayEntry& entry : list) {
        transport::GatewayGroup group{entry.grouping, entry.exclusive, {}};
        for (SessionGateway& gateway : entry.gateways) {
            group.gateways.push_back(toParameters(std::move(gateway), entry.grouping));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace vorna::session
