// The interface of every broker client. The broker session drives one client through it, one
// operation at a time: an operation queues its work and returns, and its callback runs once,
// with a BrokerResult first, while the session runs the client's I/O loop (run_until_done).
// Only cancel is meant to be called from another thread.
//
// The order of the operations is fixed; every implementation keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/runtime/secure_string.h"
#include "broker/runtime/variable_map.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/https_xml_transport.h"

namespace vorna::broker::client {

using ConnectCallback = std::function<void(BrokerResult, CertResult)>;
using HelloCallback = std::function<void(BrokerResult, HelloResult, cAUTH_RESULT)>;
using AuthCallback = std::function<void(BrokerResult, cAUTH_RESULT)>;
using DesktopListCallback = std::function<void(BrokerResult, cDESKTOP_LIST_RESULT)>;
using ConnectionCallback = std::function<void(BrokerResult, cDESKTOP_CONNECTION_RESULT)>;
using DesktopOperationCallback = std::function<void(BrokerResult, eVORNA_BROKER_DESKTOP_CMD)>;
using ResultCallback = std::function<void(BrokerResult)>;

class iBrokerLink {
public:
    using CertResult = client::CertResult;

    iBrokerLink() : importer_(broker_link::make_certificate_importer()) {}
    explicit iBrokerLink(std::unique_ptr<broker_link::CertificateImporter> importer)
        : importer_(std::move(importer)) {}
    virtual ~iBrokerLink() = default;
    iBrokerLink(const iBrokerLink&) = delete;
    iBrokerLink& operator=(const iBrokerLink&) = delete;

    // Four characters, the first in the most significant byte ("VORN").
    virtual std::uint32_t get_protocol_tag() const = 0;
    // False when nothing was started; the callback may then have been called already.
    virtual bool connect_to_broker(const std::string& address, const std::string& productName,
                                   const std::string& productVersion, const std::string& platform,
                                   const std::string& locale, const std::string& timeZone,
                                   bool connectSecurely, bool reservedFlag,
                                   const broker_link::ClientCertificate& clientCertificate,
                                   ConnectCallback callback, bool addressIsRegistrationCode) = 0;
    virtual void disconnect_from_broker() = 0;
    virtual void send_hello(const VariableMap& clientToBrokerVariables, HelloCallback callback) = 0;
    // Calls back before returning, with the last authentication outcome.
    virtual void get_authentication_configuration(AuthCallback callback) = 0;
    virtual void send_password_authentication(const SecureString& userName,
                                              const SecureString& password,
                                              const SecureString& domain,
                                              AuthCallback callback) = 0;
    virtual void send_alloc_pending_password(const SecureString& userName,
                                             const SecureString& password,
                                             const SecureString& domain,
                                             ConnectionCallback callback) = 0;
    virtual void send_dialog_authentication(const std::string& buttonId,
                                            const std::vector<cAUTH_DIALOG_FIELD>& fields,
                                            AuthCallback callback) = 0;
    virtual void send_oauth_authentication(const SecureString& token, AuthCallback callback) = 0;
    // Returns an eERROR_CODE at once; the callback runs only when that is ERROR_CODE_NONE.
    virtual BrokerResult::eERROR_CODE send_smart_card_authentication(
        const std::string& cardReader, std::int32_t certificateIndex, const SecureString& pin,
        std::int32_t option, const std::string& nonce, AuthCallback callback,
        std::int32_t* remainingPinAttempts, std::int32_t shareMode) = 0;
    virtual void send_securid_authentication(const SecureString& userName,
                                             const SecureString& passcode,
                                             AuthCallback callback) = 0;
    virtual void send_securid_token_code(const SecureString& tokenCode, AuthCallback callback) = 0;
    virtual void send_securid_pinchange(const SecureString& newPin, const SecureString& newPinAgain,
                                        AuthCallback callback) = 0;
    virtual void send_securid_wait(AuthCallback callback) = 0;
    virtual void send_accept_disclaimer(bool accepted, AuthCallback callback) = 0;
    virtual void send_new_password(const SecureString& domain, const SecureString& userName,
                                   const SecureString& oldPassword, const SecureString& newPassword,
                                   const SecureString& newPasswordAgain, AuthCallback callback) = 0;
    virtual void send_get_desktop_list_request(DesktopListCallback callback) = 0;
    virtual void send_connect_to_desktop(const std::string& desktopId,
                                         const VariableMap& clientToAgentVariables,
                                         ConnectionCallback callback, std::int64_t timeoutMs) = 0;
    virtual void send_perform_desktop_operation(const std::string& desktopId,
                                                eVORNA_BROKER_DESKTOP_CMD operation,
                                                DesktopOperationCallback callback) = 0;
    virtual void send_do_logout(ResultCallback callback) = 0;
    virtual std::string get_protocol_name() const = 0;
    virtual void enable_ipv6(bool enabled) = 0;
    virtual void enable_protocol(std::string_view name) = 0;
    virtual void run_until_done(bool blocking) = 0;
    // The one operation meant for another thread: ends the pending exchange as cancelled.
    virtual void cancel() = 0;
    virtual void set_client_log_id(const std::string& id) = 0;
    virtual std::string get_client_log_id() const = 0;
    virtual void set_oauth_enabled(bool enabled) = 0;
    virtual void set_smart_card_enabled(bool enabled) = 0;
    virtual bool is_oauth_enabled() const = 0;
    virtual bool is_smart_card_enabled() const = 0;

    // Where the CA list of the next connections comes from.
    broker_link::CertificateImporter& certificate_importer() { return *importer_; }
    // The address the client connected to, after any registration-code conversion.
    const std::string& resolved_broker_address() const { return brokerIpAddress_; }

protected:
    // What every broker client keeps: where its CA list comes from, the last desktop list, and
    // what it tells the broker about this client.
    std::unique_ptr<broker_link::CertificateImporter> importer_;
    std::map<std::string, cDESKTOP_ENTRY> desktops_;
    std::string productName_;
    std::string productVersion_;
    std::string platform_;
    std::string locale_;
    std::string timeZone_;
    std::string localHostName_;
    std::string localIpAddress_;
    std::string macAddress_;
    std::string brokerIpAddress_;
    bool oauthEnabled_ = false;
    bool smartCardEnabled_ = true;
};

}  // namespace vorna::broker::client
