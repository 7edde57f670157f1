#pragma once
// The connect token of a "vorna://" URI: a JSON Web Token in compact form whose claims become
// options. Only decoded: the signature is not verified, which is why the options it sets
// apply to one run and are never stored.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::cmdline {

// base64url (RFC 4648 section 5), padding optional; none for a character outside the alphabet
// or a length no encoder gives.
std::optional<std::string> base64UrlDecode(std::string_view text);

struct ConnectToken {
    nlohmann::json header;
    nlohmann::json payload;
};

// Decodes header and payload; on failure adds one error and gives none.
std::optional<ConnectToken> decodeConnectToken(const std::string& token,
                                               std::vector<std::string>& errors);

enum class ClaimKind : int { Switch = 0, Integer = 1, Text = 2 };

struct ConnectClaim {
    ClaimKind kind;
    std::string_view shortName;
    std::string_view option;
};

inline constexpr std::array<ConnectClaim, 24> kConnectClaimTable{{
    {ClaimKind::Text, "usr", "username"},
    {ClaimKind::Text, "dom", "domain"},
    {ClaimKind::Text, "vm", "desktop"},
    {ClaimKind::Integer, "logl", "log-level"},
    {ClaimKind::Switch, "win", "windowed"},
    {ClaimKind::Switch, "full", "fullscreen"},
    {ClaimKind::Integer, "sec", "security-mode"},
    {ClaimKind::Text, "loc", "locale"},
    {ClaimKind::Switch, "nousb", "disable-usb"},
    {ClaimKind::Text, "ozv", "hard-host"},
    {ClaimKind::Switch, "qad", "quit-after-disconnect"},
    {ClaimKind::Switch, "uaf", "usb-auto-forward"},
    {ClaimKind::Text, "vaf", "vidpid-auto-forward"},
    {ClaimKind::Text, "vbl", "vidpid-black-list"},
    {ClaimKind::Switch, "nomenu", "disable-menubar"},
    {ClaimKind::Switch, "nohot", "disable-hotkeys"},
    {ClaimKind::Text, "res", "set-host-resolution"},
    {ClaimKind::Switch, "scale", "enable-scaling"},
    {ClaimKind::Switch, "aspect", "maintain-aspect-ratio"},
    {ClaimKind::Integer, "maxaudioout", "max-enabled-output-devices"},
    {ClaimKind::Integer, "maxaudioin", "max-enabled-input-devices"},
    {ClaimKind::Integer, "maxret", "max-pending-retry"},
    {ClaimKind::Switch, "native", "force-native-resolution"},
    {ClaimKind::Text, "sid", "sessionid"},
}};

// The entry whose option name, else whose short name, is the claim's name.
const ConnectClaim* findConnectClaim(std::string_view name);

// Appends the options of the payload's claims ("--<option>" and its value); records unknown
// claims as warnings and wrongly typed ones as errors, and the option names it produced.
// A null value of a claim that names an option throws std::logic_error ("invalid type").
void claimsToArguments(const nlohmann::json& payload, std::vector<std::string>& arguments,
                       std::vector<std::string>& errors, std::vector<std::string>& warnings,
                       std::vector<std::string>& options);

}  // namespace vorna::cmdline
