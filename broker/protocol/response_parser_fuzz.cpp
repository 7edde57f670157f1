// libFuzzer target: arbitrary bytes as a broker's answer, through the bounded document parser
// and every entry of the response-parsing frame, then the conversions a client would run,
// the reading of a provisioner's leaf certificate (PEM or Base64 DER) and the rewrite of a
// target's address included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/authenticate_response.h"
#include "broker/protocol/connection_targets.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/resource_list_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/session_provision_response.h"
#include "broker/protocol/session_provisioning.h"

namespace {

using namespace vorna::broker;

// Markup written back from an answer must read as exactly one element of the same name:
// nothing the broker sent as text may turn into markup of its own.
void checkMarkup(const std::string& markup, std::string_view name) {
    if (markup.empty()) return;
    auto again = BrokerResponseDocument::parse(markup);
    if (!again) return;  // a decoded control character may not survive a second read
    const XmlNode* first = (*again)->root().first_node();
    if (first == nullptr || element_name(*first) != name || first->next_sibling() != nullptr)
        __builtin_trap();
}

void exercise(const iVornaBrokerResponse& response) {
    if (const auto* allocation =
            dynamic_cast<const VornaBrokerAllocateResourceResponse*>(&response)) {
        if (allocation->target) {
            checkMarkup(allocation->target->targetMarkup, "target");
            client::cDESKTOP_TARGET target =
                to_desktop_target(*allocation->target, allocation->gateways,
                                  allocation->protocol.value_or(""), std::nullopt);
            // The rewrite after a name was resolved: the target stays one element.
            std::string xml = target.targetXml;
            if (set_target_ip_address(xml, target.targetMarkupAt, "192.0.2.1")) {
                checkMarkup(xml.substr(target.targetMarkupAt), "target");
            }
        }
        if (allocation->gateways) checkMarkup(*allocation->gateways, "gateways");
        if (allocation->provisioners) {
            for (const ProvisionerInfo& provisioner : *allocation->provisioners)
                (void)client::leaf_certificate_der(provisioner.leafCertificate);
        }
        (void)to_alternate_target_list(allocation->alternateTargets);
        (void)to_gateway_ticket(allocation->gatewayTicket);
    } else if (const auto* list =
                   dynamic_cast<const VornaBrokerGetResourceListResponse*>(&response)) {
        (void)list->getDesktopList();
    } else if (const auto* authenticate =
                   dynamic_cast<const VornaBrokerAuthenticateResponse*>(&response)) {
        (void)authenticate->to_auth_result(true);
    } else if (const auto* update =
                   dynamic_cast<const VornaBrokerUpdatePasswordResponse*>(&response)) {
        (void)update->to_auth_result(false);
    } else if (const auto* hello = dynamic_cast<const VornaBrokerHelloResponseV21*>(&response)) {
        (void)hello->getHelloResult();
        (void)hello->nextAuthentication().to_auth_result(true, {});
    } else if (const auto* hello22 = dynamic_cast<const VornaBrokerHelloResponseV22*>(&response)) {
        (void)hello22->getHelloResult();
        (void)load_session_certificate_key(hello22->sessionCertificates());
    } else if (const auto* provisioned =
                   dynamic_cast<const VornaBrokerSessionProvisionResponse*>(&response)) {
        if (provisioned->target) {
            checkMarkup(provisioned->target->targetMarkup, "target");
            (void)to_desktop_target(*provisioned->target, provisioned->gateways,
                                    provisioned->protocol.value_or(""), std::nullopt);
        }
        if (provisioned->gateways) checkMarkup(*provisioned->gateways, "gateways");
    } else if (const auto* error = dynamic_cast<const VornaBrokerErrorResponse*>(&response)) {
        (void)error->toString();
        (void)error->getErrorCode();
    }
}

// Element nesting of the parsed tree: the deepest chain of elements.
std::size_t treeDepth(const XmlNode& node) {
    std::size_t deepest = 0;
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        const std::size_t depth = 1 + treeDepth(*child);
        if (depth > deepest) deepest = depth;
    }
    return deepest;
}

// The nesting guard must see every element the parser opened: it counts the elements that
// hold contents, so a tree may be one deeper (an empty element at the bottom), never more.
void checkNesting(std::string_view body, const XmlNode& root) {
    const std::size_t guarded = xml_nesting_depth(body, BrokerResponseDocument::kMaxDepth);
    if (treeDepth(root) > guarded + 1) __builtin_trap();
}

void read(const BrokerResponseResult& result) {
    if (result) {
        exercise(**result);
    } else {
        (void)result.error().message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto document = BrokerResponseDocument::parse(body);
    if (!document) return 0;
    const XmlNode& root = (*document)->root();
    checkNesting(body, root);
    read(parse_broker_response(root));
    read(parse_hello_response(root));
    // The client names the method it authenticated with; the answer is read against each.
    for (const char* method : {"password", "dialog", "smart-card", "oidc-id", "disclaimer"})
        read(parse_authenticate_response(root, method));
    return 0;
}
