#include "broker/api/connect_xml.h"

#include "broker/runtime/text_utils.h"

namespace vorna::broker {
namespace {

void appendElement(std::string& xml, const char* name, const std::string& value) {
    xml += '<';
    xml += name;
    xml += '>';
    xml += xml_escape(value);
    xml += "</";
    xml += name;
    xml += '>';
}

}  // namespace

std::string render_connect_xml(const client::cDESKTOP_TARGET& target) {
    std::string xml;
    if (!target.targetXml.empty()) {
        xml = target.targetXml;  // the protocol client wrote it back from the broker's answer
    } else {
        xml = "<target>";
        appendElement(xml, "ip-address", target.ipAddress);
        appendElement(xml, "sni", target.sni);
        appendElement(xml, "port", target.port);
        appendElement(xml, "session-id", target.sessionId);
        appendElement(xml, "connect-tag", target.connectTag);
        xml += "</target>";
    }
    if (target.brokerSessionKey) {
        appendElement(xml, "broker-session-key", *target.brokerSessionKey);
    }
    return xml;
}

}  // namespace vorna::broker
