#include "client/app/desktop_target.h"

namespace vorna::app {

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

DesktopTarget buildTargetXml(const std::string& address, const std::string& sni,
                             const std::string& port, const std::string& sessionId,
                             const std::string& connectTag, bool useBrokerAddressAsTarget) {
    const auto element = [](const char* name, const std::string& value) {
        return std::string("<") + name + ">" + xmlEscape(value) + "</" + name + ">";
    };
    DesktopTarget target("<target>" + element("ip-address", address) + element("sni", sni) +
                             element("port", port) + element("session-id", sessionId) +
                             element("connect-tag", connectTag) + "</target>",
                         useBrokerAddressAsTarget);
    target.hostName = address;
    target.ipAddress = address;
    target.sni = sni;
    target.port = port;
    target.sessionId = sessionId;
    target.connectTag = connectTag;
    return target;
}

}  // namespace vorna::app
