// Splits a broker address ("https://host:port/path", "[v6]:port", "host") into host and
// port. Stands in for the library frame's address parser until that one is linked here.
#pragma once

#include <string>

namespace broker_link {

// True when the text holds a host; host and port are written only then (port may be
// empty). Brackets of an IPv6 literal are removed.
bool split_broker_address(const std::string& address, std::string& host, std::string& port);

}  // namespace broker_link
