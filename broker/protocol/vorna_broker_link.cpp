// VornaBrokerLink: construction, the connection to the broker, the I/O loop and cancel, and
// the small operations of the interface.
#include "broker/protocol/vorna_broker_link.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "broker/protocol/parsing_error.h"
#include "broker/protocol/vorna_broker_link_internal.h"
#include "broker/runtime/host_identity.h"

namespace vorna::broker::client {
namespace {

using broker_link::cert_validation::ConnectResult;
using Code = BrokerResult::eERROR_CODE;
using link_detail::log_error;

constexpr std::int64_t kConnectTimeoutMs = 30000;

// A link given no converter knows no registration code: the region table that converts them
// is handed in by the library's client factory.
std::string no_registration_codes(const std::string&) {
    return {};
}

}  // namespace

BrokerResult::eERROR_CODE connect_outcome_code(int32_t code, const char* handler) {
    switch (code) {
        case 0:
            return BrokerResult::ERROR_CODE_NONE;
        case 1:
            return BrokerResult::ERROR_CODE_INVALID_PARAMS;
        case 2:
            return BrokerResult::ERROR_CODE_TIMEOUT;
        case 3:
            return BrokerResult::ERROR_CODE_CANCELLED;
        case 4:
            return BrokerResult::ERROR_CODE_CONNECT_RESOLVE_FAILED;
        case 5:
            return BrokerResult::ERROR_CODE_CONNECT_FAILED;
        case 6:
            return BrokerResult::ERROR_CODE_CONNECT_REFUSED;
        case 7:
            return BrokerResult::ERROR_CODE_CONNECT_TLS_HANDSHAKE_FAILED;
        case 8:
            return BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE;
        case 9:
            return BrokerResult::ERROR_CODE_CERTIFICATE_FAILED;
        case 10:
            return BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE;
        default:
            broker_assert_fail(handler, __LINE__);
    }
}

namespace link_detail {

std::string version_text(const Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

BrokerResult::eERROR_CODE code_for_exception(const std::exception& error) {
    if (dynamic_cast<const ParsingException*>(&error) != nullptr ||
        dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
        dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
        return BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
    }
    return BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE;
}

}  // namespace link_detail

std::string normalise_product_version(std::string_view version) {
    std::string out;
    size_t start = 0;
    while (start < version.size()) {
        size_t dot = version.find('.', start);
        size_t end = dot == std::string_view::npos ? version.size() : dot + 1;
        std::string_view part = version.substr(start, end - start);
        size_t firstNonZero = part.find_first_not_of('0');
        part =
            firstNonZero == std::string_view::npos ? std::string_view{} : part.substr(firstNonZero);
        if (part.empty() || part == ".") {
            out += '0';
        }
        out += part;
        start = end;
    }
    return out;
}

VornaBrokerLink::VornaBrokerLink(
    std::unique_ptr<XmlLogger> logger, std::shared_ptr<broker_link::iHttpsXmlClient> transport,
    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
    std::unique_ptr<broker_link::CertificateImporter> importer)
    : iBrokerLink(std::move(importer)),
      logger_(std::move(logger)),
      transport_(std::move(transport)),
      validator_(std::move(validator)),
      registrationCodes_(&no_registration_codes) {
    transport_->set_cipher_lists(broker_link::kVornaTls12CipherList,
                                 broker_link::kVornaTls13Suites);
}

VornaBrokerLink::~VornaBrokerLink() = default;  // the key cache wipes its key and data itself

void VornaBrokerLink::set_registration_code_converter(RegistrationCodeConverter converter) {
    registrationCodes_ =
        converter ? std::move(converter) : RegistrationCodeConverter(&no_registration_codes);
}

// ---- connection -------------------------------------------------------------------------

bool VornaBrokerLink::connect_to_broker(const std::string& address, const std::string& productName,
                                        const std::string& productVersion,
                                        const std::string& platform, const std::string& locale,
                                        const std::string& timeZone, bool connectSecurely,
                                        bool /*reservedFlag*/,
                                        const broker_link::ClientCertificate& /*unused*/,
                                        ConnectCallback callback, bool addressIsRegistrationCode) {
    try {
        std::string brokerAddress = address;
        if (addressIsRegistrationCode) {
            brokerAddress = registered_broker_address(address);
            if (brokerAddress.empty()) return false;
        }
        if (productName.empty() || productVersion.empty() || platform.empty() || locale.empty()) {
            callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE), CertResult());
            return false;
        }
        keep_client_description(productName, productVersion, platform, locale, timeZone);
        cancelRequested_.store(false);  // a cancel ends the exchange it came in, not a later one
        Security::cX509_CERT_CHAIN caList =
            importer_ ? importer_->import_ca_certificates() : Security::cX509_CERT_CHAIN();
        ConnectCallback tracked = track(ConnectCallback(callback), CertResult());
        transport_->connect(
            brokerAddress, connectSecurely, caList,
            [this, tracked](ConnectResult result) {
                handle_connect_to_broker(std::move(result), tracked);
            },
            [this](bool preverified, X509_STORE_CTX* context,
                   broker_link::cert_validation::CertValidatorState& state) {
                return validator_->verify(preverified, context, state);
            },
            {}, kConnectTimeoutMs, "443");
    } catch (const std::system_error& error) {
        // The system refused the transport what it needs (a thread for the name lookup, ...):
        // no fault of the caller's input, so it is not answered as one but travels on unchanged.
        log_error(std::string("Failed to connect to broker: ") + error.what());
        pending_.reset();
        throw;
    } catch (const std::exception& error) {
        // A port that is not a number, or a CA list that could not be read: nothing started.
        log_error(std::string("Failed to connect to broker: ") + error.what());
        pending_.reset();
        if (callback) {
            callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS, {}, kDetectedByClient,
                                  error.what()),
                     CertResult());
        }
        return false;
    }
    return true;
}

std::string VornaBrokerLink::registered_broker_address(const std::string& registrationCode) {
    const std::string code = "https://" + registrationCode;
    std::string brokerAddress = registrationCodes_(code);
    if (brokerAddress.empty()) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                          "Unable to convert registration code:%s to an URL", code.c_str());
    }
    return brokerAddress;
}

void VornaBrokerLink::keep_client_description(const std::string& productName,
                                              const std::string& productVersion,
                                              const std::string& platform,
                                              const std::string& locale,
                                              const std::string& timeZone) {
    productName_ = productName;
    productVersion_ = normalise_product_version(productVersion);
    platform_ = platform;
    locale_ = locale;
    timeZone_ = timeZone.empty() ? get_timezone_windows() : timeZone;
}

void VornaBrokerLink::handle_connect_to_broker(ConnectResult result,
                                               const ConnectCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_connect_to_broker", __LINE__);
    }
    // The lock covers the connection's fields only: the log function, the log-id function and
    // the callback may call the client again (a disconnect takes the lock too).
    std::string mac;
    bool macMissing = false;
    {
        std::lock_guard lock(connectionMutex_);
        localHostName_ = transport_->get_local_host_name();
        localIpAddress_ = transport_->get_local_address();
        macAddress_ = get_local_mac_address(localIpAddress_);
        macMissing = macAddress_.empty();
        if (macMissing) {
            macAddress_ = "00:00:00:00:00:00";
        }
        brokerIpAddress_ = transport_->get_remote_address();
        mac = macAddress_;
    }
    if (macMissing) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, kBrokerLogFailureCode,
                          "broker protocoal: mac address is empty, reset to %s", mac.c_str());
    }

    std::string logId = transport_->get_client_log_id();
    if (logId == kUnsetClientLogId) {
        logId = get_version1_uuid(mac);
        transport_->set_client_log_id(logId);
        report_session_log_id(logId.c_str());
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "Client-Log-ID: %s",
                      logId.c_str());

    const Code code =
        connect_outcome_code(result.code, "VornaBrokerLink::handle_connect_to_broker");
    CertResult certificates;
    if (code == BrokerResult::ERROR_CODE_NONE) {
        certificates.certificateChain = std::move(result.server_chain);
        certificates.connectSecurely = result.connect_securely;
    } else if (code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED ||
               code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE) {
        certificates = CertResult(std::move(result.cert_errors), std::move(result.server_chain),
                                  std::move(result.host), result.connect_securely);
    }
    callback(BrokerResult(code), std::move(certificates));
}

void VornaBrokerLink::disconnect_from_broker() {
    std::lock_guard lock(connectionMutex_);
    transport_->disconnect();
    localIpAddress_.clear();
    macAddress_.clear();
}

// ---- I/O loop ---------------------------------------------------------------------------

void VornaBrokerLink::run_until_done(bool blocking) {
    // Whatever a handler throws ends the pending operation with its failure result; the loop
    // then goes on, so that the transport's own work (a deadline, a closing socket) drains.
    for (;;) {
        try {
            transport_->run(blocking);
            return;
        } catch (const std::exception& error) {
            fail_pending_operation(error);
        } catch (...) {
            fail_pending_operation(std::runtime_error("unknown exception"));
        }
        if (!blocking) {
            return;
        }
    }
}

void VornaBrokerLink::fail_pending_operation(const std::exception& error) {
    log_error(std::string("Broker operation failed inside the I/O loop: ") + error.what());
    std::shared_ptr<PendingOperation> operation = std::move(pending_);
    // A half-done exchange must not linger: the cancel ends whatever the transport still has.
    transport_->cancel();
    if (operation && !operation->answered && operation->fail) {
        operation->answered = true;
        operation->fail(BrokerResult(link_detail::code_for_exception(error), {}, kDetectedByClient,
                                     error.what()));
    }
}

void VornaBrokerLink::guarded_send(const char* operation, const ErrorHandler& onError,
                                   const std::function<void()>& send) {
    try {
        send();
    } catch (const std::exception& error) {
        log_error(std::string("Failed to send ") + operation + ": " + error.what());
        pending_.reset();
        onError(BrokerResult(link_detail::code_for_exception(error), {}, kDetectedByClient,
                             error.what()));
    }
}

void VornaBrokerLink::cancel() {
    // First: a step that goes on after the transport has dropped this cancel still sees it.
    cancelRequested_.store(true);
    transport_->cancel();
}

void VornaBrokerLink::hand_on_cancel() {
    if (cancel_requested()) {
        transport_->cancel();  // the request is pending now: this cancel reaches it
    }
}

// ---- small operations -------------------------------------------------------------------

void VornaBrokerLink::enable_protocol(std::string_view name) {
    if (std::find(enabledProtocols_.begin(), enabledProtocols_.end(), name) ==
        enabledProtocols_.end()) {
        enabledProtocols_.emplace_back(name);
    }
}

bool VornaBrokerLink::has_broker_capability(std::string_view name) const {
    return std::find(capabilities_.begin(), capabilities_.end(), name) != capabilities_.end();
}

void VornaBrokerLink::get_authentication_configuration(AuthCallback callback) {
    callback(lastAuthResult_, lastAuth_);
}

}  // namespace vorna::broker::client
