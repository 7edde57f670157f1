// Test equipment: the broker results as text, one "field: value" line each, so that a test
// compares whole results and a difference shows the field it is in. The connect markup of a
// target is left out: it is the broker's own markup, passed on as written.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "broker/protocol/broker_results.h"

namespace vorna::broker::client::testing {

inline void add_lines(std::ostringstream& out, const char* field, const VariableMap& variables) {
    for (const auto& [index, variable] : variables) {
        out << field << "[" << index << "]: " << variable.name << "=" << variable.value << "\n";
    }
}

inline void add_lines(std::ostringstream& out, const char* field,
                      const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
        out << field << "[" << i << "]: " << texts[i] << "\n";
    }
}

inline std::string results_text(const BrokerResult& result) {
    std::ostringstream out;
    out << "code: " << result.code << "\nmessage: " << result.message
        << "\ndetected by: " << result.detectedBy << "\ndetail: " << result.detail << "\n";
    return out.str();
}

inline std::string results_text(const HelloResult& hello) {
    std::ostringstream out;
    out << "locale: " << hello.locale << "\nproduct: " << hello.productName << " "
        << hello.productVersion << "\nplatform: " << hello.platform << "\n";
    add_lines(out, "broker-to-client", hello.brokerToClientVariables);
    return out.str();
}

inline std::string results_text(const cAUTH_RESULT& auth) {
    std::ostringstream out;
    out << "method: " << auth.method << "\ndisclaimer: " << auth.disclaimerText
        << "\nprompt: " << auth.dialogPrompt << "\nerror text: " << auth.dialogErrorText << "\n";
    for (const cAUTH_DIALOG_FIELD& field : auth.dialogFields) {
        out << "field: " << field.id << " " << field.label << " " << field.value.toString()
            << " read-only " << field.readOnly << " hidden " << field.hidden << " loggable "
            << field.loggable << " type " << field.textType << "\n";
    }
    for (const cAUTH_DIALOG_BUTTON& button : auth.dialogButtons) {
        out << "button: " << button.id << " " << button.label << " default " << button.isDefault
            << "\n";
    }
    out << "user: " << auth.requiredUserName << "\n";
    add_lines(out, "domain", auth.domains);
    add_lines(out, "to-client", auth.toClientVariables);
    out << "oauth: " << auth.oauthUrl << " " << auth.oauthClientId
        << "\nnonce: " << auth.smartCardNonce << "\n";
    return out.str();
}

inline std::string results_text(const cDESKTOP_LIST_RESULT& desktops) {
    std::ostringstream out;
    for (const cDESKTOP_ENTRY& d : desktops) {
        out << "desktop: " << d.id << " " << d.name << " type " << d.type << " state " << d.state
            << " health " << d.health << " session " << d.sessionType << " version "
            << d.brokerProtocolVersion << "\n";
        add_lines(out, "protocol", d.protocols);
        add_lines(out, "icon size", d.iconSizes);
        add_lines(out, "icon", d.icons);
        out << "operations:";
        for (const bool allowed : d.operationAllowed) out << " " << allowed;
        out << "\n";
    }
    return out.str();
}

inline std::string results_text(const cDESKTOP_CONNECTION_RESULT& c) {
    std::ostringstream out;
    const cDESKTOP_TARGET& t = c.target;
    out << "target: " << t.ipAddress << " " << t.hostname << " sni " << t.sni << " port " << t.port
        << " session " << t.sessionId << " tag " << t.connectTag << " protocol " << t.protocol
        << " broker address " << t.useBrokerAddressAsTarget << " key "
        << (t.brokerSessionKey ? t.brokerSessionKey->toString() : "none") << "\n";
    add_lines(out, "agent-to-client", t.agentToClientVariables);
    out << "ticket: " << c.gatewayTicket.present << " " << c.gatewayTicket.ticket.toString() << " "
        << c.gatewayTicket.creationTime << " " << c.gatewayTicket.expiryTime << "\n";
    out << "alternates: " << c.alternateTargets.present << " " << c.alternateTargets.count << "\n";
    for (const cALTERNATE_TARGET& a : c.alternateTargets.entries) {
        out << "alternate: " << a.ipAddress << " " << a.hostname << " sni " << a.sni << " port "
            << a.port << "\n";
    }
    out << "ready: " << c.targetReady << "\nusb: " << c.usbEnabled << "\n";
    add_lines(out, "pending domain", c.pendingPasswordDomains);
    return out.str();
}

}  // namespace vorna::broker::client::testing
