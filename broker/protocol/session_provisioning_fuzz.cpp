// libFuzzer target: arbitrary bytes as a session provisioner's reply, taken in pieces by the
// bounded answer buffer (the first byte sets the piece size), then through the document
// parser, the response frame and the conversions the client runs on a provisioned target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/protocol/response_parser.h"
#include "broker/protocol/session_provision_response.h"
#include "broker/protocol/session_provisioning.h"

namespace {

using namespace vorna::broker;

void convert(const VornaBrokerSessionProvisionResponse& answer) {
    if (answer.target) {
        (void)to_desktop_target(*answer.target, answer.gateways, answer.protocol.value_or(""),
                                std::nullopt);
    }
    (void)to_alternate_target_list(answer.alternateTargets);
    (void)to_gateway_ticket(answer.gatewayTicket);
    (void)to_broker_result(answer.result.resultStr, client::BrokerResult::ERROR_CODE_NONE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    client::ProvisioningAnswer answer;
    while (!reply.empty() && answer.state() == client::ProvisioningAnswer::State::Incomplete) {
        const std::string_view next = reply.substr(0, piece);
        answer.append(next);
        reply.remove_prefix(next.size());
    }
    if (answer.text().size() > client::ProvisioningAnswer::kMaxBytes + piece) __builtin_trap();
    if (answer.state() != client::ProvisioningAnswer::State::Complete) return 0;
    // Bytes behind a complete answer change nothing.
    const size_t complete = answer.text().size();
    if (answer.append("</vorna-client>") != client::ProvisioningAnswer::State::Complete ||
        answer.text().size() != complete) {
        __builtin_trap();
    }
    auto document = BrokerResponseDocument::parse(answer.text());
    if (!document) return 0;
    const BrokerResponseResult read = parse_broker_response((*document)->root());
    if (read) {
        if (const auto* provisioned =
                dynamic_cast<const VornaBrokerSessionProvisionResponse*>(read->get())) {
            convert(*provisioned);
        }
    } else {
        (void)read.error().message();
    }
    return 0;
}
