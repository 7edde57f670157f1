// The request documents of the ZAzezu View XML API, composed line by line (every line ends in
// CR LF) into memory that is wiped on release. Every value is XML-escaped, so that a value
// holding markup characters (a PIN, a reader name, a desktop id) stays a value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/runtime/secure_string.h"

namespace vorna::broker::view {

SecureString set_locale_request(std::string_view locale);
// The feature "ipv6" is offered only when `offerIpv6` is set.
SecureString get_configuration_request(bool offerIpv6);

// The do-submit-authentication documents, one per screen.
SecureString windows_password_request(std::string_view userName, std::string_view domain,
                                      std::string_view password);
SecureString securid_passcode_request(std::string_view userName, std::string_view passcode);
SecureString securid_nexttokencode_request(std::string_view tokenCode);
SecureString securid_pinchange_request(std::string_view pin, std::string_view pinAgain);
SecureString securid_wait_request();
SecureString disclaimer_request(bool accepted);
SecureString windows_password_expired_request(std::string_view oldPassword,
                                              std::string_view newPassword,
                                              std::string_view newPasswordAgain);
// The hint parameter is written only when a hint is given.
SecureString cert_auth_request(std::string_view pin, std::string_view reader,
                               const std::optional<std::string_view>& userNameHint);

SecureString get_tunnel_connection_request();
SecureString get_desktops_request();

// What get-desktop-connection tells the broker about this client.
struct EnvironmentInformation {
    std::string ipAddress;
    std::string macAddress;
    std::string machineName;
    std::string loggedOnUserName;
    std::string clientId;
    std::string type;
    std::string timeZone;
};
SecureString get_desktop_connection_request(std::string_view desktopId,
                                            const EnvironmentInformation& environment);
SecureString reset_desktop_request(std::string_view desktopId);
SecureString do_logout_request();

// The name-based (version 5, SHA-1) UUID of the MAC address text in the DNS namespace.
std::array<std::uint8_t, 16> mac_address_uuid(std::string_view macAddress);
// The broker's client id: Base64 of 07 00 00 00 followed by that UUID (28 characters).
std::string client_id(std::string_view macAddress);

}  // namespace vorna::broker::view
