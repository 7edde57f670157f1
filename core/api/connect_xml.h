// The connect text of vorna_client_connect_v2: a sequence of top-level XML elements, from the
// connection broker or built by the client for a host named directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/vorna_client.h"

namespace vorna::api {

enum class ConnectXmlStatus {
    ok,
    malformed,     // not well-formed XML, too large or nested too deeply
    badBrokerKey,  // broker-session-key is not Base64 or shorter than its padding
    fieldTooLong,  // a target field the connect uses does not fit its connect-record field
};

struct ConnectXml {
    // Decoded bytes of <broker-session-key>; empty optional when the element is absent.
    std::optional<std::vector<uint8_t>> brokerSessionKey;
    // The <gateways> element written out again as XML for the gateway path; empty when absent.
    std::string gatewaysXml;
    uint32_t gatewayCount = 0;  // <gateway> children of <gateways>
    // <target>, its children copied into the record's fields of the same name (a hostname or
    // session-id too long for its field, only carried along, is left empty).
    std::optional<vorna_client_connect_record> target;
    std::string error;  // what went wrong, for the log (never holds key material)

    ConnectXml() = default;
    ConnectXml(const ConnectXml&) = delete;
    ConnectXml& operator=(const ConnectXml&) = delete;
    ConnectXml(ConnectXml&&) = default;                  // the moved-from key is left empty
    ConnectXml& operator=(ConnectXml&& other) noexcept;  // wipes the key it replaces
    ~ConnectXml();                                       // wipes the key

private:
    void wipeKey();
};

// Larger connect texts are refused before parsing.
inline constexpr size_t kConnectXmlMaxBytes = 256 * 1024;
inline constexpr size_t kConnectXmlMaxDepth = 32;

// Reads the text (a leading UTF-8 byte-order mark skipped). The first element of each name
// counts; unknown elements are ignored. A text that would nest deeper than the limit, or a
// character reference to NUL, is malformed.
ConnectXmlStatus parseConnectXml(std::string_view text, ConnectXml& out);
// The same, parsing in a working copy the caller provides (for tests): whatever the outcome,
// the copy is all zeros when the call returns, as it can hold the broker key.
ConnectXmlStatus parseConnectXml(std::string_view text, ConnectXml& out,
                                 std::vector<char>& workingCopy);

// Base64 with the standard alphabet, white space skipped and "=" read as zero bits; the
// result is then shortened by the number of "=" characters. False for a character outside
// the alphabet or more "=" than decoded bytes.
bool decodeBrokerKeyBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace vorna::api
