// The broker library's one network transport: TLS to a broker address, XML documents as
// HTTP/1.1 POSTs over the kept-alive connection, and the connection's facts. Nothing runs by
// itself: operations queue work on a private I/O context that the caller's blocking call
// runs with run(true) until the operation's one handler has been called.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/transport/cert_chain.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/cert_validator_state.h"
#include "broker/transport/deadline_watch.h"
#include "broker/transport/http_message.h"
#include "broker/transport/https_xml_transport.h"
#include "broker/transport/name_lookup.h"
#include "broker/transport/transport_results.h"

namespace broker_link {

class HttpsXmlClient final : public iHttpsXmlClient {
public:
    HttpsXmlClient();
    ~HttpsXmlClient() override;
    HttpsXmlClient(const HttpsXmlClient&) = delete;
    HttpsXmlClient& operator=(const HttpsXmlClient&) = delete;

    void connect(const std::string& host, bool connect_securely,
                 const Security::cX509_CERT_CHAIN& ca_list, ConnectHandler handler,
                 cert_validation::CertValidationHandler validation_handler,
                 const ClientCertificate& client_certificate, int64_t timeout_ms,
                 const std::string& port) override;
    // Safe from any thread: ends the pending connect or POST as cancelled.
    void cancel() override;
    void run(bool blocking) override;
    void disconnect() override;
    void clear_cookies() override;
    void post(std::string_view path, std::string body, PostHandler handler,
              std::string_view content_type, int64_t timeout_ms) override;
    void complete_post(std::string body, PostHandler handler) override;
    void enqueue(std::function<void()> function) override;
    void set_reserved_flag() override { reserved_flag_ = true; }
    std::string get_local_address() override { return local_address_; }
    std::string get_local_host_name() override { return local_host_name_; }
    std::string get_host_name() override { return state_.host_name; }
    std::string get_remote_address() override { return remote_address_; }
    void set_client_log_id(const std::string& id) override { client_log_id_ = id; }
    std::string get_client_log_id() override { return client_log_id_; }
    SecureString get_first_cookie_value() override;
    void set_cipher_lists(const std::string& tls12_list, const std::string& tls13_suites) override;
    void resolve_name(const std::string& name,
                      std::function<void(const std::string&)> handler) override;
    bool is_remote_ipv6() override { return !remote_endpoint_.address().is_v4(); }

    // The thumbprint store behind the View validator's remembered certificates and the
    // certificates the user accepted. By default the user's store file.
    void set_certificate_store(std::shared_ptr<cert_validation::CertThumbprintStore> store);

    const cert_validation::CertValidatorState& validator_state() const { return state_; }

    // For tests on the runtime's test clock: the pending operation's deadline is being
    // measured, so moving the clock now moves it.
    bool deadline_measuring() const { return deadline_watch_.measuring(); }
    // For tests: how many expiries of the deadline have been posted to the loop so far.
    uint64_t deadline_expiries_posted() const { return deadline_watch_.expiries_handed_on(); }

    // Used by the TLS verify-callback adapters.
    bool call_verify_function(bool preverified, X509_STORE_CTX* context) noexcept;

private:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using tcp = boost::asio::ip::tcp;
    struct ConnectAttempt;
    struct PostExchange;

    // Deadline and cancel.
    void set_deadline(int64_t timeout_ms);
    void clear_deadline();
    void log_pending_wait_cancelled();
    void cancel_deadline();
    void handle_deadline(uint64_t generation);
    void close_socket();
    void begin_operation();
    void end_operation();

    // TLS context and certificates.
    void configure_tls_context();
    void add_ca_certificates(const Security::cX509_CERT_CHAIN& list);
    // A new TLS stream with the client certificate and the certificate checks of this connect;
    // false when the certificate cannot be used.
    bool prepare_tls_stream(bool connect_securely, const ClientCertificate& client_certificate,
                            cert_validation::CertValidationHandler validation_handler);
    bool set_client_certificate(const ClientCertificate& certificate);
    void install_verification(cert_validation::CertValidationHandler validation_handler);

    // Connection sequence.
    void post_invalid_params(std::shared_ptr<ConnectAttempt> attempt, std::string host);
    void adopt_endpoint(const std::string& host_name, const std::string& port_text);
    void start_named_connect(std::shared_ptr<ConnectAttempt> attempt);
    void start_tcp_connect(std::shared_ptr<ConnectAttempt> attempt);
    void handle_resolve(std::shared_ptr<ConnectAttempt> attempt,
                        const boost::system::error_code& error,
                        const tcp::resolver::results_type& results);
    void handle_connect(std::shared_ptr<ConnectAttempt> attempt,
                        const boost::system::error_code& error);
    void handle_handshake(std::shared_ptr<ConnectAttempt> attempt,
                          const boost::system::error_code& error);
    // Starts the connect to the next address of the looked-up list, if there is one to try.
    bool try_next_address(const std::shared_ptr<ConnectAttempt>& attempt);
    // The result of a TCP connect that failed for good, logged and cleaned up as its cause asks.
    cert_validation::ConnectResultCode settle_connect_failure(
        const boost::system::error_code& error);
    cert_validation::ConnectResultCode classify_handshake_error(
        const boost::system::error_code& error);
    cert_validation::ConnectResultCode settle_certificate_verdict();
    void finish_connect(const std::shared_ptr<ConnectAttempt>& attempt,
                        cert_validation::ConnectResult result);
    void record_addresses();
    void forget_endpoint();
    static int literal_port_number(const std::string& text);
    void reset_validator_state();
    static std::string accepted_certificate_key(const std::string& host,
                                                const std::string& thumbprint);

    // POST exchange.
    void handle_write(std::shared_ptr<PostExchange> exchange,
                      const boost::system::error_code& error);
    void read_headers(std::shared_ptr<PostExchange> exchange);
    void handle_read_headers(std::shared_ptr<PostExchange> exchange,
                             const boost::system::error_code& error);
    // The three kinds of answer a header block starts; the header given is wiped once read.
    void read_past_interim_answer(std::shared_ptr<PostExchange> exchange, size_t header_bytes);
    void read_past_refused_answer(std::shared_ptr<PostExchange> exchange, SecureString& header,
                                  uint32_t status);
    void read_answer_body(std::shared_ptr<PostExchange> exchange, SecureString& header);
    void read_content_length_body(std::shared_ptr<PostExchange> exchange, uint64_t length);
    void read_chunk_size(std::shared_ptr<PostExchange> exchange);
    void handle_read_chunk_size(std::shared_ptr<PostExchange> exchange,
                                const boost::system::error_code& error);
    void handle_read_chunk(std::shared_ptr<PostExchange> exchange, uint64_t size);
    // The whole body is read: a refused answer ends with its status, any other with the body.
    void finish_with_body(std::shared_ptr<PostExchange> exchange);
    void finish_refused_post(std::shared_ptr<PostExchange> exchange);
    void handle_post_error(std::shared_ptr<PostExchange> exchange,
                           const boost::system::error_code& error);
    // The outcome of a read up to a delimiter within a bound: true when it ended the post, as
    // a mangled answer (`too_long` is the log line) when the bound came first, else as the
    // transport's error.
    bool line_read_failed(const std::shared_ptr<PostExchange>& exchange,
                          const boost::system::error_code& error, const char* too_long);
    void fail_post(std::shared_ptr<PostExchange> exchange, const char* log_line, PostResult result);
    void finish_post(const std::shared_ptr<PostExchange>& exchange, PostResult result);

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_context_;
    bool deadline_expired_ = false;
    bool deadline_armed_ = false;
    uint64_t deadline_generation_ = 0;
    DeadlineWatch deadline_watch_;  // after io_: it posts there until it is gone
    std::unique_ptr<TlsStream> stream_;
    std::shared_ptr<NameLookup> lookup_;  // the name resolution under way, if any
    http::CookieJar cookies_;
    std::string port_;
    tcp::endpoint remote_endpoint_;
    std::string remote_endpoint_key_;  // host and port the remembered endpoint belongs to
    bool reserved_flag_ = false;
    std::string remote_address_;
    std::string local_address_;
    std::string local_host_name_;
    std::string client_log_id_;
    cert_validation::CertValidatorState state_;
    std::function<bool(bool, X509_STORE_CTX*)> verify_function_;

    // Accepting a warnable certificate pins that certificate instead of switching
    // verification off: the pending offer is the leaf of the last warnable result.
    bool insecure_requested_ = false;
    std::shared_ptr<cert_validation::CertThumbprintStore> certificate_store_;
    std::string offered_host_;
    std::string offered_thumbprint_;
    cert_validation::CertValidatorHandlerVbp fallback_validator_;

    // Cancel from another thread acts only on the operation that was pending when it came.
    std::atomic<uint64_t> operation_generation_{0};
    std::atomic<bool> operation_pending_{false};
    bool cancel_requested_ = false;  // set on the loop's thread when a cancel reached it
};

}  // namespace broker_link
