// Construction, the I/O loop, the connection sequence, the deadline and cancel.
#include "broker/transport/https_xml_client.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "broker/runtime/broker_address.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_log.h"
#include "platform/ascii_case.h"
#include "platform/uninherited_sockets.h"

namespace broker_link {

std::shared_ptr<iHttpsXmlClient> make_https_xml_client() {
    return std::make_shared<HttpsXmlClient>();
}

using cert_validation::ConnectResult;
using cert_validation::ConnectResultCode;
namespace asio = boost::asio;

struct HttpsXmlClient::ConnectAttempt {
    ConnectHandler handler;
    int64_t timeout_ms = 0;
    tcp::resolver::results_type results;
    tcp::resolver::results_type::const_iterator next;
    bool from_list = false;
};

namespace {

const char* true_false(bool value) {
    return value ? "TRUE" : "FALSE";
}

// Host names compare without regard to ASCII letter case, as the name system does, in every
// locale: in Turkish, tolower('I') is not 'i'.
bool same_host_name(std::string_view a, std::string_view b) {
    return vorna::platform::asciiEqualsIgnoringCase(a, b);
}

}  // namespace

HttpsXmlClient::HttpsXmlClient()
    : tls_context_(asio::ssl::context::sslv23_client),
      deadline_watch_([this](uint64_t generation) {
          asio::post(io_, [this, generation] { handle_deadline(generation); });
      }),
      remote_endpoint_(asio::ip::address_v4::any(), 0),
      certificate_store_(std::make_shared<cert_validation::CertThumbprintStore>(
          cert_validation::CertThumbprintStore::defaultPath())) {
    configure_tls_context();
    state_.platform_verifier = cert_validation::create_platform_verifier();
    state_.host_certificate_store = certificate_store_;
}

HttpsXmlClient::~HttpsXmlClient() = default;

void HttpsXmlClient::run(bool blocking) {
    if (blocking) {
        io_.run();
    } else {
        io_.poll();
    }
}

void HttpsXmlClient::enqueue(std::function<void()> function) {
    io_.restart();
    asio::post(io_, std::move(function));
}

void HttpsXmlClient::clear_cookies() {
    cookies_.clear();
}

SecureString HttpsXmlClient::get_first_cookie_value() {
    return cookies_.empty() ? SecureString() : cookies_.begin()->second;
}

void HttpsXmlClient::set_certificate_store(
    std::shared_ptr<cert_validation::CertThumbprintStore> store) {
    certificate_store_ = std::move(store);
    state_.host_certificate_store = certificate_store_;
}

// ---- operations and cancel -------------------------------------------------------------

void HttpsXmlClient::begin_operation() {
    cancel_requested_ = false;
    deadline_expired_ = false;  // an earlier operation's expiry says nothing of this one
    operation_generation_.fetch_add(1, std::memory_order_acq_rel);
    operation_pending_.store(true, std::memory_order_release);
}

void HttpsXmlClient::end_operation() {
    operation_pending_.store(false, std::memory_order_release);
}

void HttpsXmlClient::cancel() {
    // The socket and the timer belong to the thread that runs the loop, so the close is
    // posted there. It acts only on the operation pending now, never on a later one.
    const uint64_t generation = operation_generation_.load(std::memory_order_acquire);
    asio::post(io_, [this, generation] {
        if (operation_pending_.load(std::memory_order_acquire) &&
            operation_generation_.load(std::memory_order_acquire) == generation) {
            cancel_requested_ = true;
            close_socket();
            cancel_deadline();
        }
    });
}

void HttpsXmlClient::disconnect() {
    close_socket();
    cancel_deadline();
    transport_log(kLogVerbose, 0, "EXIT: %s", "HttpsXmlClient::disconnect");
}

void HttpsXmlClient::close_socket() {
    // A lookup ends now, as aborted: the system's resolver may not answer for a long while.
    if (lookup_) {
        lookup_->cancel();
    }
    if (stream_) {
        boost::system::error_code ignored;
        stream_->lowest_layer().close(ignored);
    }
}

// ---- deadline --------------------------------------------------------------------------

void HttpsXmlClient::set_deadline(int64_t timeout_ms) {
    transport_log(kLogDetail, 0, "Deadline Timer timeout set to %ld milliseconds.",
                  static_cast<long>(timeout_ms));
    log_pending_wait_cancelled();
    deadline_expired_ = false;
    deadline_armed_ = true;
    deadline_watch_.arm(timeout_ms, ++deadline_generation_);
}

void HttpsXmlClient::clear_deadline() {
    transport_log(kLogDetail, 0, "Deadline Timer timeout cleared.");
    log_pending_wait_cancelled();
    deadline_armed_ = false;
    ++deadline_generation_;
    deadline_watch_.disarm();
}

// Clearing, re-arming or cancelling a deadline ends the wait under way, if one is.
void HttpsXmlClient::log_pending_wait_cancelled() {
    if (deadline_armed_) {
        transport_log(kLogDetail, 0, "Deadline Timer was cancelled.");
    }
}

void HttpsXmlClient::cancel_deadline() {
    log_pending_wait_cancelled();
    deadline_armed_ = false;
    ++deadline_generation_;
    deadline_watch_.disarm();
}

void HttpsXmlClient::handle_deadline(uint64_t generation) {
    // An expiry already queued when the deadline was cleared or re-armed counts for nothing.
    if (deadline_expired_ || generation != deadline_generation_) {
        return;
    }
    transport_log(kLogDetail, 0, "Deadline Timer has expired!");
    deadline_expired_ = true;
    deadline_armed_ = false;
    close_socket();
}

// ---- connect ---------------------------------------------------------------------------

void HttpsXmlClient::connect(const std::string& host, bool connect_securely,
                             const Security::cX509_CERT_CHAIN& ca_list, ConnectHandler handler,
                             cert_validation::CertValidationHandler validation_handler,
                             const ClientCertificate& client_certificate, int64_t timeout_ms,
                             const std::string& port) {
    transport_log(kLogDetail, 0, "ENTRY: %s, connect_securely=%s", "HttpsXmlClient::connect",
                  true_false(connect_securely));
    transport_log(kLogDetail, 0, "Connecting to %s (port %s) with timeout of %ld milliseconds",
                  host.c_str(), port.c_str(), static_cast<long>(timeout_ms));

    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->handler = std::move(handler);
    attempt->timeout_ms = timeout_ms;

    if (host.empty()) {
        begin_operation();
        post_invalid_params(attempt, "");
        return;
    }

    // A port written in the address wins over the port argument. An address that does not
    // parse fails the connect: the connection to an earlier address is not taken up again.
    std::string parsed_host;
    std::string parsed_port;
    std::string scheme;
    if (!vorna::broker::parse_uri(host, parsed_host, parsed_port, scheme)) {
        transport_log(kLogError, kLogCodeFailure,
                      "Connect refused: the broker address %s does not parse", host.c_str());
        close_socket();
        begin_operation();
        post_invalid_params(attempt, host);
        return;
    }
    add_ca_certificates(ca_list);
    const std::string host_name = parsed_host;
    const std::string port_text = parsed_port.empty() ? port : parsed_port;
    boost::system::error_code not_literal;
    const asio::ip::address literal = asio::ip::make_address(host_name, not_literal);
    // The one synchronous failure: a literal address with a port that is no number.
    const int literal_port = not_literal ? 0 : literal_port_number(port_text);

    begin_operation();
    adopt_endpoint(host_name, port_text);

    if (!prepare_tls_stream(connect_securely, client_certificate, std::move(validation_handler))) {
        post_invalid_params(attempt, host);
        return;
    }

    io_.restart();
    if (timeout_ms != 0) {
        set_deadline(timeout_ms);
    }

    if (not_literal) {
        start_named_connect(attempt);
    } else {
        remote_endpoint_ = tcp::endpoint(literal, static_cast<uint16_t>(literal_port));
        start_tcp_connect(attempt);
    }
    transport_log(kLogVerbose, 0, "EXIT: %s", "HttpsXmlClient::connect");
}

bool HttpsXmlClient::prepare_tls_stream(bool connect_securely,
                                        const ClientCertificate& client_certificate,
                                        cert_validation::CertValidationHandler validation_handler) {
    insecure_requested_ = !connect_securely;
    reset_validator_state();
    stream_ = std::make_unique<TlsStream>(io_, tls_context_);
    if (!client_certificate.certificate_pem.empty()) {
        if (!set_client_certificate(client_certificate)) return false;
        transport_log(kLogDetail, 0, "Client certificate set in SSL context");
    }
    // Without the security flag the validators still run, so that only an accepted
    // certificate connects; callers that bring no validator get the Vorna one.
    if (!validation_handler && insecure_requested_) {
        validation_handler = fallback_validator_.handler();
    }
    install_verification(std::move(validation_handler));
    return true;
}

// The connect fails with invalid parameters, reported from run_until_done as every outcome is.
void HttpsXmlClient::post_invalid_params(std::shared_ptr<ConnectAttempt> attempt,
                                         std::string host) {
    io_.restart();
    asio::post(io_, [this, attempt, host = std::move(host)] {
        finish_connect(attempt, ConnectResult(cert_validation::CONNECT_RESULT_INVALID_PARAMS, host,
                                              !insecure_requested_));
    });
}

void HttpsXmlClient::adopt_endpoint(const std::string& host_name, const std::string& port_text) {
    // The jar holds the session of the broker that filled it: another broker must not be
    // handed it. A reconnect to the same broker keeps it.
    if (!same_host_name(host_name, state_.host_name)) {
        cookies_.clear();
    }
    state_.host_name = host_name;
    port_ = port_text;
    // The remembered address belongs to one host and port; another address resolves again.
    const std::string endpoint_key = host_name + '\n' + port_text;
    if (endpoint_key != remote_endpoint_key_) {
        forget_endpoint();
        remote_endpoint_key_ = endpoint_key;
    }
}

// A host name: sent as the TLS server name, and resolved unless its address is remembered.
void HttpsXmlClient::start_named_connect(std::shared_ptr<ConnectAttempt> attempt) {
    SSL_set_tlsext_host_name(stream_->native_handle(), state_.host_name.c_str());
    if (!remote_endpoint_.address().is_unspecified()) {
        start_tcp_connect(attempt);
        return;
    }
    lookup_ = NameLookup::start(io_, state_.host_name, port_,
                                [this, attempt](const boost::system::error_code& error,
                                                const tcp::resolver::results_type& results) {
                                    handle_resolve(attempt, error, results);
                                });
}

// Reads as std::stoi does, with the client's own texts for its two failures (the C++ library's
// say only "stoi"), and also throws for a number no port has: cut to 16 bits, 65979 would
// quietly connect to port 443.
int HttpsXmlClient::literal_port_number(const std::string& text) {
    int port = 0;
    try {
        port = std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
    if (port < 0 || port > 0xFFFF) throw std::out_of_range("no port number: " + text);
    return port;
}

void HttpsXmlClient::reset_validator_state() {
    // Every verdict belongs to one handshake: nothing of an earlier connect may colour it.
    state_.connect_securely = true;  // validators always run; see settle_certificate_verdict
    state_.server_chain = std::make_unique<Security::cX509_CERT_CHAIN>();
    state_.date_invalid_seen = false;
    state_.self_signed_single_chain = false;
    state_.unknown_ca_seen = false;
    state_.host_name_ok = false;
    state_.error_text.clear();
    state_.check_result = cert_validation::PASSED;
    state_.cert_errors.clear();
}

void HttpsXmlClient::forget_endpoint() {
    remote_endpoint_ = tcp::endpoint(asio::ip::address_v4::any(), 0);
}

void HttpsXmlClient::start_tcp_connect(std::shared_ptr<ConnectAttempt> attempt) {
    auto& socket = stream_->lowest_layer();
    boost::system::error_code opened;
    vorna::platform::openUninherited(socket, remote_endpoint_.protocol(), opened);
    if (opened) {
        asio::post(io_, [this, attempt, opened] { handle_connect(attempt, opened); });
        return;
    }
    socket.async_connect(remote_endpoint_, [this, attempt](const boost::system::error_code& error) {
        handle_connect(attempt, error);
    });
}

void HttpsXmlClient::handle_resolve(std::shared_ptr<ConnectAttempt> attempt,
                                    const boost::system::error_code& error,
                                    const tcp::resolver::results_type& results) {
    if (error || results.empty()) {
        ConnectResultCode code;
        if (deadline_expired_) {
            transport_log(kLogError, kLogCodeFailure, "Connect result timeout during resolve");
            code = cert_validation::CONNECT_RESULT_TIMEOUT;
        } else if (error == asio::error::operation_aborted) {
            transport_log(kLogInfo, error.value(), "Connect result cancelled: operation aborted");
            clear_deadline();
            code = cert_validation::CONNECT_RESULT_CANCELLED;
        } else {
            transport_log(kLogError, kLogCodeFailure, "Connect result resolved failed");
            clear_deadline();
            code = cert_validation::CONNECT_RESULT_RESOLVE_FAILED;
        }
        finish_connect(attempt, ConnectResult(code, state_.host_name, !insecure_requested_));
        return;
    }
    attempt->results = results;
    attempt->next = attempt->results.begin();
    attempt->from_list = true;
    remote_endpoint_ = attempt->next->endpoint();
    ++attempt->next;
    if (attempt->timeout_ms != 0) {
        set_deadline(attempt->timeout_ms);
    }
    start_tcp_connect(attempt);
}

void HttpsXmlClient::handle_connect(std::shared_ptr<ConnectAttempt> attempt,
                                    const boost::system::error_code& error) {
    if (error) {
        if (try_next_address(attempt)) return;
        const ConnectResultCode code = settle_connect_failure(error);
        finish_connect(attempt, ConnectResult(code, state_.host_name, !insecure_requested_));
        return;
    }

    if (cancel_requested_) {  // the cancel came after the connection was made
        transport_log(kLogInfo, asio::error::operation_aborted,
                      "Connect result cancelled: operation aborted");
        clear_deadline();
        finish_connect(attempt, ConnectResult(cert_validation::CONNECT_RESULT_CANCELLED,
                                              state_.host_name, !insecure_requested_));
        return;
    }
    auto& socket = stream_->lowest_layer();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
    stream_->async_handshake(asio::ssl::stream_base::client,
                             [this, attempt](const boost::system::error_code& handshake_error) {
                                 handle_handshake(attempt, handshake_error);
                             });
}

// A slow or refusing address hands over to the next one; a cancel ends the walk.
bool HttpsXmlClient::try_next_address(const std::shared_ptr<ConnectAttempt>& attempt) {
    if (cancel_requested_ || !attempt->from_list || attempt->next == attempt->results.end()) {
        return false;
    }
    remote_endpoint_ = attempt->next->endpoint();
    ++attempt->next;
    if (attempt->timeout_ms != 0) {
        set_deadline(attempt->timeout_ms);
    }
    start_tcp_connect(attempt);
    return true;
}

ConnectResultCode HttpsXmlClient::settle_connect_failure(const boost::system::error_code& error) {
    if (deadline_expired_) {
        return cert_validation::CONNECT_RESULT_TIMEOUT;
    }
    if (cancel_requested_ && error == asio::error::operation_aborted) {
        transport_log(kLogInfo, error.value(), "Connect result cancelled: operation aborted");
        clear_deadline();
        return cert_validation::CONNECT_RESULT_CANCELLED;
    }
    if (error == asio::error::connection_refused) {
        clear_deadline();
        return cert_validation::CONNECT_RESULT_CONNECT_REFUSED;
    }
    if (error == asio::error::timed_out) {
        clear_deadline();
        return cert_validation::CONNECT_RESULT_TIMEOUT;
    }
    close_socket();
    clear_deadline();
    transport_log(kLogError, error.value(),
                  "cHTTPS_XML_CLIENT::handle_connect( e.catagory=%s, e.value=%d (0x%x) "
                  "e.message='%s' )",
                  error.category().name(), error.value(), static_cast<unsigned>(error.value()),
                  error.message().c_str());
    return cert_validation::CONNECT_RESULT_CONNECT_FAILED;
}

void HttpsXmlClient::handle_handshake(std::shared_ptr<ConnectAttempt> attempt,
                                      const boost::system::error_code& error) {
    state_.self_signed_single_chain = false;
    state_.unknown_ca_seen = false;

    // A deadline whose expiry reached the loop before this completion has closed the
    // connection: the handshake completed on a socket that is gone.
    if (!error && !cancel_requested_ && !deadline_expired_) {
        clear_deadline();
        const ConnectResultCode code = settle_certificate_verdict();
        if (code == cert_validation::CONNECT_RESULT_SUCCESS) {
            record_addresses();
            finish_connect(attempt, ConnectResult(code, state_.host_name, *state_.server_chain, {},
                                                  !insecure_requested_));
        } else {
            close_socket();
            finish_connect(attempt, ConnectResult(code, state_.host_name, *state_.server_chain,
                                                  state_.cert_errors, !insecure_requested_));
        }
        return;
    }

    ConnectResultCode code;
    if (deadline_expired_) {
        transport_log(kLogError, kLogCodeFailure, "Connect result timeout during handshake");
        code = cert_validation::CONNECT_RESULT_TIMEOUT;
    } else if (error == asio::error::operation_aborted || cancel_requested_) {
        // A cancel may close the socket just before the handshake's next step starts, which
        // then fails with another error: it is a cancel all the same.
        transport_log(kLogInfo, asio::error::operation_aborted,
                      "Connect result cancelled: operation aborted");
        clear_deadline();
        code = cert_validation::CONNECT_RESULT_CANCELLED;
    } else {
        clear_deadline();
        transport_log(kLogInfo, 0,
                      "%s, Handshake failure: e.category='%s', e.value=%d, e.message='%s'",
                      "HttpsXmlClient::handle_handshake", error.category().name(), error.value(),
                      error.message().c_str());
        code = classify_handshake_error(error);
    }
    close_socket();
    finish_connect(attempt, ConnectResult(code, state_.host_name, !insecure_requested_));
}

ConnectResultCode HttpsXmlClient::classify_handshake_error(const boost::system::error_code& error) {
    // A failed handshake is a failure whatever the security flag says.
    const std::string_view category = error.category().name();
    if (category == "asio.ssl" || category == "asio.ssl.stream") {
        return cert_validation::CONNECT_RESULT_TLS_HANDSHAKE_FAILED;
    }
    if (category != "asio.misc" && category != "system") {
        transport_log(kLogInfo, 0, "%s, Handshake failure: Unknown ASIO error happened'",
                      "HttpsXmlClient::handle_handshake");
    }
    return cert_validation::CONNECT_RESULT_SOCKET_OR_SYS_FAILURE;
}

ConnectResultCode HttpsXmlClient::settle_certificate_verdict() {
    switch (state_.check_result) {
        case cert_validation::NOT_CHECKED:
        case cert_validation::PASSED:
            return cert_validation::CONNECT_RESULT_SUCCESS;
        case cert_validation::FAILED:
            return cert_validation::CONNECT_RESULT_CERTIFICATE_FAILED;
        case cert_validation::FAILED_BUT_WARNABLE:
            break;
    }
    // A warnable chain connects only with a certificate the user accepted: either pinned by
    // an earlier acceptance, or the one offered by the last warnable result, accepted now by
    // connecting without the security flag. Any other certificate is offered afresh.
    tls::X509Ptr leaf = tls::parse_der(state_.server_chain->der(0));
    if (!leaf) {
        return cert_validation::CONNECT_RESULT_CERTIFICATE_FAILED;
    }
    const std::string thumbprint = tls::sha1_thumbprint(leaf.get());
    const std::string pin_key = accepted_certificate_key(state_.host_name, thumbprint);
    // The log lines wait for the lock's release: the log function may reach the store again.
    cert_validation::CertThumbprintStore::FileUpdate update =
        certificate_store_->lock_file_update();
    // A missing file keeps what the store holds and a damaged one empties it: either way only a
    // certificate the store still holds counts as pinned.
    (void)certificate_store_->load();
    if (certificate_store_->check(pin_key, leaf.get()) ==
        cert_validation::CertThumbprintStore::CHECK_SAME_CERTIFICATE) {
        update.unlock();
        transport_log(kLogInfo, 0, "Certificate of %s accepted earlier by the user",
                      state_.host_name.c_str());
        return cert_validation::CONNECT_RESULT_SUCCESS;
    }
    if (insecure_requested_ && offered_host_ == state_.host_name &&
        offered_thumbprint_ == thumbprint) {
        certificate_store_->add(pin_key, leaf.get(), 0);
        const bool saved = certificate_store_->save();
        update.unlock();
        if (!saved) {
            transport_log(kLogInfo, kLogCodeFailure, "Could not save the certificate store %s",
                          certificate_store_->path().c_str());
        }
        transport_log(kLogInfo, 0, "Certificate of %s accepted by the user and pinned",
                      state_.host_name.c_str());
        return cert_validation::CONNECT_RESULT_SUCCESS;
    }
    offered_host_ = state_.host_name;
    offered_thumbprint_ = thumbprint;
    return cert_validation::CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE;
}

std::string HttpsXmlClient::accepted_certificate_key(const std::string& host,
                                                     const std::string& thumbprint) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = host + '#';
    for (unsigned char byte : thumbprint) {
        key += kHex[byte >> 4];
        key += kHex[byte & 0x0F];
    }
    return key;
}

void HttpsXmlClient::finish_connect(const std::shared_ptr<ConnectAttempt>& attempt,
                                    ConnectResult result) {
    if (result.code != cert_validation::CONNECT_RESULT_SUCCESS) {
        forget_endpoint();
    }
    end_operation();
    ConnectHandler handler = std::move(attempt->handler);
    if (handler) {
        handler(std::move(result));
    }
}

void HttpsXmlClient::record_addresses() {
    auto& socket = stream_->lowest_layer();
    boost::system::error_code error;
    tcp::endpoint local = socket.local_endpoint(error);
    if (error) {
        transport_log(kLogError, kLogCodeFailure, "Failed to get socket local endpt ip (%d)",
                      error.value());
        local_address_ = "127.0.0.1";
    } else {
        local_address_ = local.address().to_string();
    }

    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        transport_log(kLogError, kLogCodeFailure, "Failed to get hostname (%d)", errno);
        local_host_name_ = "localhost";
    } else {
        local_host_name_ = name;
    }

    tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        transport_log(kLogError, kLogCodeFailure, "Failed to get socket remote endpt ip (%d)",
                      error.value());
        remote_address_.clear();
    } else {
        remote_address_ = remote.address().to_string();
    }
}

// ---- resolve_name ----------------------------------------------------------------------

void HttpsXmlClient::resolve_name(const std::string& name,
                                  std::function<void(const std::string&)> handler) {
    transport_log(kLogInfo, 0, "%s: attempting to resolve %s", "HttpsXmlClient::resolve_name",
                  name.c_str());
    io_.restart();      // the answer must come at the next run even when the last one ran dry
    begin_operation();  // so that a cancel reaches the lookup
    lookup_ = NameLookup::start(
        io_, name, "",
        [this, handler = std::move(handler)](const boost::system::error_code& error,
                                             const tcp::resolver::results_type& results) {
            end_operation();
            if (error) {
                transport_log(kLogInfo, error.value(),
                              "%s: error trying to resolve hostname - e.category=%s, e.value=%d "
                              "(0x%x) e.message='%s'",
                              "HttpsXmlClient::handle_addr_resolve", error.category().name(),
                              error.value(), static_cast<unsigned>(error.value()),
                              error.message().c_str());
                handler(std::string());
                return;
            }
            std::string last;
            for (const auto& entry : results) {
                last = entry.endpoint().address().to_string();
                transport_log(kLogDetail, 0, "%s: resolve returned address %s",
                              "HttpsXmlClient::handle_addr_resolve", last.c_str());
            }
            handler(last);
        });
}

}  // namespace broker_link
