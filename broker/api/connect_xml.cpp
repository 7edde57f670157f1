#include "broker/api/connect_xml.h"

#include <string_view>

#include "broker/runtime/text_utils.h"

namespace vorna::broker {
namespace {

void appendElement(SecureString& xml, const char* name, std::string_view value) {
    xml += '<';
    xml += name;
    xml += '>';
    std::string escaped = xml_escape(value);
    xml += escaped;
    secure_string_clear(escaped);
    xml += "</";
    xml += name;
    xml += '>';
}

}  // namespace

SecureString render_connect_xml(const client::cDESKTOP_TARGET& target) {
    SecureString xml;
    if (!target.targetXml.empty()) {
        xml.append(target.targetXml);  // the protocol client wrote it back from the broker's answer
    } else {
        xml.append("<target>");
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
