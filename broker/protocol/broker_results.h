// The value records through which the broker clients report each operation: the outcome
// (BrokerResult) and the result of the operation's kind. All are plain values: a record owns
// its members, copies copy them all, and a moved-from record is left with empty texts and
// containers (flags and counts are copied).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/runtime/broker_error_code.h"
#include "broker/runtime/secure_string.h"
#include "broker/runtime/variable_map.h"
#include "broker/transport/cert_chain.h"
#include "broker/transport/transport_results.h"
#include "core/runtime/secure_wipe.h"

namespace vorna::broker::client {

struct BrokerResult : public BrokerResultCodes {
    BrokerResult(eERROR_CODE code_ = ERROR_CODE_NONE, std::string message_ = {},
                 std::string detectedBy_ = {}, std::string detail_ = {})
        : code(code_),
          message(std::move(message_)),
          detectedBy(std::move(detectedBy_)),
          detail(std::move(detail_)) {}

    eERROR_CODE code;
    std::string message;     // for the user: the broker's result-str or a fixed text
    std::string detectedBy;  // who found the failure
    std::string detail;      // technical detail

    friend bool operator==(const BrokerResult& a, const BrokerResult& b) {
        return a.code == b.code && a.message == b.message && a.detectedBy == b.detectedBy &&
               a.detail == b.detail;
    }
};

struct HelloResult {
    HelloResult() = default;
    explicit HelloResult(std::string locale_) : locale(std::move(locale_)) {}

    std::string locale = "en_US";
    VariableMap brokerToClientVariables;
    std::string productName;
    std::string productVersion;
    std::string platform;
};

// The value is what the user typed (a one-time code, an answer): it is zero-filled when the
// field goes, including text short enough to live inside the string object itself.
struct cAUTH_DIALOG_FIELD {
    cAUTH_DIALOG_FIELD() = default;
    cAUTH_DIALOG_FIELD(const cAUTH_DIALOG_FIELD&) = default;
    cAUTH_DIALOG_FIELD(cAUTH_DIALOG_FIELD&&) noexcept = default;
    cAUTH_DIALOG_FIELD& operator=(const cAUTH_DIALOG_FIELD&) = default;
    cAUTH_DIALOG_FIELD& operator=(cAUTH_DIALOG_FIELD&&) noexcept = default;
    ~cAUTH_DIALOG_FIELD() { clearValue(); }

    // Overwrites the value's characters with zeros, then empties it.
    void clearValue() noexcept {
        quil_secure_wipe(value.data(), value.size());
        value.clear();
    }

    std::string id;
    std::string label;
    SecureString value;
    std::int32_t readOnly = 0;  // 1 for "read-only-text"
    bool hidden = false;
    bool loggable = true;
    std::int32_t textType = 0;  // 0 text, 1 number, 2 email, 3 url, 4 tel
};

struct cAUTH_DIALOG_BUTTON {
    std::string id;
    std::string label;
    bool isDefault = false;
};

// The methods of the next authentication step (cAUTH_RESULT::method). The library's
// interface gives each its public number.
namespace auth_method {
inline constexpr std::int32_t kNone = -1;
inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kPassword = 1;
inline constexpr std::int32_t kPasswordExpired = 2;
inline constexpr std::int32_t kSecurIdPasscode = 3;
inline constexpr std::int32_t kSecurIdNextTokenCode = 4;
inline constexpr std::int32_t kSecurIdPinChange = 5;
inline constexpr std::int32_t kSecurIdWait = 6;
inline constexpr std::int32_t kSmartCard = 7;
inline constexpr std::int32_t kDisclaimer = 8;
inline constexpr std::int32_t kCertificate = 10;
inline constexpr std::int32_t kOAuth = 11;
inline constexpr std::int32_t kDialog = 12;
}  // namespace auth_method

struct cAUTH_RESULT {
    std::int32_t method = auth_method::kNone;
    std::string disclaimerText;
    std::string dialogPrompt;
    std::string dialogErrorText;
    std::vector<cAUTH_DIALOG_FIELD> dialogFields;
    std::vector<cAUTH_DIALOG_BUTTON> dialogButtons;
    std::string requiredUserName;
    std::vector<std::string> domains;
    VariableMap toClientVariables;
    std::string oauthUrl;
    std::string oauthClientId;
    std::string smartCardNonce;
};

// Index of each flag in cDESKTOP_ENTRY::operationAllowed.
enum eVORNA_BROKER_DESKTOP_CMD : std::int32_t {
    DESKTOP_CMD_OS_RESTART = 0,
    DESKTOP_CMD_PWR_DOWN = 1,
    DESKTOP_CMD_PWR_UP = 2,
    DESKTOP_CMD_PWR_SLEEP = 3,
    DESKTOP_CMD_PWR_RESUME = 4,
};

struct cDESKTOP_ENTRY {
    std::string name;
    std::string id;
    std::string type;
    std::string state;
    std::string health;
    std::vector<std::string> protocols;
    std::string sessionType;
    std::string brokerProtocolVersion;  // "2.1", "2.2"
    std::vector<std::string> iconSizes;
    std::vector<std::string> icons;
    std::array<bool, 5> operationAllowed{};
};

using cDESKTOP_LIST_RESULT = std::vector<cDESKTOP_ENTRY>;

struct cDESKTOP_TARGET {
    std::string targetXml;      // the broker's gateways markup followed by its target markup
    size_t targetMarkupAt = 0;  // where the target markup starts in targetXml
    std::optional<SecureString> brokerSessionKey;  // wiped with every copy of the target
    std::string ipAddress;
    std::string hostname;
    std::string sni;
    std::string port;
    std::string sessionId;
    std::string connectTag;
    std::string protocol;
    bool useBrokerAddressAsTarget = false;
    VariableMap agentToClientVariables;
};

struct cALTERNATE_TARGET {
    std::string ipAddress;
    std::string hostname;
    std::string sni;
    std::string port;
};

struct cGATEWAY_TICKET {
    bool present = false;
    SecureString ticket;  // admits to the session: wiped with every copy
    std::string creationTime;
    std::string expiryTime;
};

struct cALTERNATE_TARGET_LIST {
    bool present = false;
    std::int32_t count = 0;
    std::vector<cALTERNATE_TARGET> entries;
};

struct cDESKTOP_CONNECTION_RESULT {
    cDESKTOP_CONNECTION_RESULT() = default;
    // A result assembled from the parts a client kept; the parts are taken over (left empty).
    cDESKTOP_CONNECTION_RESULT(cDESKTOP_TARGET&& target_, cGATEWAY_TICKET&& gatewayTicket_,
                               cALTERNATE_TARGET_LIST&& alternateTargets_, bool targetReady_)
        : target(std::move(target_)),
          gatewayTicket(std::move(gatewayTicket_)),
          alternateTargets(std::move(alternateTargets_)),
          targetReady(targetReady_) {}

    cDESKTOP_TARGET target;
    cGATEWAY_TICKET gatewayTicket;
    cALTERNATE_TARGET_LIST alternateTargets;
    bool targetReady = false;
    std::vector<std::string> pendingPasswordDomains;
    bool usbEnabled = true;  // a View broker may switch USB redirection off for the session
};

// The outcome of connecting to the broker: on success the chain and whether validation was
// on; after a certificate failure also the per-depth errors and the host; otherwise empty.
struct CertResult {
    CertResult() = default;
    CertResult(std::vector<std::int32_t> certificateErrors_,
               Security::cX509_CERT_CHAIN certificateChain_, std::string host_,
               bool connectSecurely_)
        : certificateErrors(std::move(certificateErrors_)),
          certificateChain(std::move(certificateChain_)),
          connectSecurely(connectSecurely_),
          host(std::move(host_)) {}

    std::vector<std::int32_t> certificateErrors;  // one per chain depth, 0 = the broker's own
    Security::cX509_CERT_CHAIN certificateChain;
    bool connectSecurely = false;
    std::string host;
};

// The broker transport's connect outcome (0..10) as a result code. Any other code breaks the
// transport's contract and stops in an assertion that names `handler`.
BrokerResult::eERROR_CODE connect_outcome_code(int32_t code, const char* handler);

// The broker transport's outcome of a POST that brought no answer to read, as the result both
// broker clients report (a TLS or socket failure keeps the transport's message as the detail).
// A success or any other code breaks the transport's contract and stops in an assertion that
// names `handler`.
BrokerResult post_failure_result(const broker_link::PostResult& result, const char* handler);

}  // namespace vorna::broker::client
