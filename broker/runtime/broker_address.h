// Taking a broker address apart: "host", "host:port", "https://host:port/path",
// "[v6::addr]:port", with or without a scheme. All functions are stateless.
#pragma once

#include <string>

namespace vorna::broker {

// Splits `address` into host name, port and scheme ("http", "https" or empty). Tries the
// IPv6 form first, then the IPv4 / host-name form. On true the outputs hold the parts (a
// port that the address does not give keeps the caller's value in the IPv6 form and becomes
// empty in the other). On false the host name is untouched, while the IPv6 step may already
// have written the scheme (whenever the text has the IPv6 form's outline) and the port of a
// bracketed host with a valid port. A port above 65535, an empty host, a host holding a blank
// or a control byte and a bracketed host that is not an IPv6 address, a scheme other than
// http and https before a host name, a second scheme after the first, user information ("user@")
// before the host, a "%" in a host name, and an address longer than 2048 bytes are refused.
[[nodiscard]] bool parse_uri(const std::string& address, std::string& hostname, std::string& port,
                             std::string& protocol);

// The IPv6 form: optional blanks and scheme, then "v6", "[v6]" or "[v6]:port", an optional
// "/" and blanks. The address may carry a zone ("fe80::1%12").
[[nodiscard]] bool parse_ipv6_address(const std::string& address, std::string& hostname,
                                      std::string& port, std::string& protocol);

// The IPv4 / host-name form: optional "http://" or "https://", the host up to ":", "/", "?"
// or "#" (no blank, control byte or "%" in it), then optionally ":" and port digits, then
// anything but an "@" before the first "/", "?" or "#".
[[nodiscard]] bool parse_ipv4_or_fqdn(const std::string& address, std::string& hostname,
                                      std::string& port, std::string& protocol);

// "[host]:digits" as a whole: host and digits (possibly empty).
[[nodiscard]] bool split_bracketed_host_port(const std::string& text, std::string& host,
                                             std::string& port);

// A decimal number from 0 to 65535 (digits only).
[[nodiscard]] bool is_valid_port(const std::string& text);

// True when the text, less a zone suffix ("%12"), is an IPv6 address. A trailing "%" or a
// second "%" is no zone.
bool is_ipv6_address(std::string address);

// True when the whole text is an IPv4 or an IPv6 address (no zone) by the system's
// conversion, the one the broker library reads address literals with.
bool is_ip_literal(const std::string& text);

}  // namespace vorna::broker
