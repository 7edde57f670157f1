#include "broker/protocol/broker_request.h"

namespace vorna::broker {

std::string xml_envelope_begin(const Version& version) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"" +
           version.envelopeText() + "\">\r\n";
}

std::string xml_envelope_end() {
    return "</vorna-client>\r\n";
}

SecureString iVornaBrokerRequest::buildXmlMessage() const {
    XmlRequestWriter out;
    out.line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    out.line("<vorna-client version=\"" + version_.envelopeText() + "\">");
    buildXmlMessageBody(out);
    out.line("</vorna-client>");
    return out.take();
}

}  // namespace vorna::broker
