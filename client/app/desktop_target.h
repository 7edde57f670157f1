#pragma once
// The connection chosen before a session, as the in-session part receives it: the connect XML
// the core library is given, the parts it was made of and one flag.

#include <string>
#include <utility>

namespace vorna::app {

struct DesktopTarget {
    DesktopTarget() = default;
    DesktopTarget(std::string connectXml, bool useBrokerAddressAsTarget)
        : connectXml(std::move(connectXml)), useBrokerAddressAsTarget(useBrokerAddressAsTarget) {}

    std::string hostName;
    std::string ipAddress;
    std::string sni;
    std::string port;  // decimal text
    std::string sessionId;
    std::string connectTag;
    std::string connectXml;
    bool useBrokerAddressAsTarget = false;
};

// Text as XML character data: & < > " ' become the predefined entities.
std::string xmlEscape(const std::string& text);

// A host named directly: "<target><ip-address>..</ip-address><sni>..</sni><port>..</port>
// <session-id>..</session-id><connect-tag>..</connect-tag></target>" on one line.
DesktopTarget buildTargetXml(const std::string& address, const std::string& sni,
                             const std::string& port, const std::string& sessionId,
                             const std::string& connectTag, bool useBrokerAddressAsTarget);

}  // namespace vorna::app
