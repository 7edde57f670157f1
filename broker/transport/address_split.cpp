#include "broker/transport/address_split.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

namespace broker_link {

bool split_broker_address(const std::string& address, std::string& host, std::string& port) {
    std::string_view text(address);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, std::min(text.find('/'), text.size()));

    std::string_view parsed_host;
    std::string_view parsed_port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        parsed_host = text.substr(1, close - 1);
        std::string literal(parsed_host.substr(0, std::min(parsed_host.find('%'), parsed_host.size())));
        unsigned char buffer[16];
        if (inet_pton(AF_INET6, literal.c_str(), buffer) != 1) {
            return false;
        }
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') {
            parsed_port = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        parsed_host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            parsed_port = text.substr(colon + 1);
        }
    }
    for (char c : parsed_port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (parsed_host.empty()) {
        return false;
    }
    host.assign(parsed_host);
    port.assign(parsed_port);
    return true;
}

}  // namespace broker_link
