#include "broker/protocol/session_provisioning.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "broker/protocol/general_requests.h"
#include "broker/runtime/broker_log.h"
#include "broker/transport/crypto_helpers.h"
#include "broker/transport/deadline_watch.h"
#include "broker/transport/name_lookup.h"
#include "broker/transport/tls_handles.h"
#include "core/runtime/secure_wipe.h"
#include "core/runtime/tls_floor.h"
#include "platform/uninherited_sockets.h"

namespace vorna::broker::client {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Code = BrokerResult::eERROR_CODE;

constexpr std::string_view kClosingTag = "</vorna-client>";
constexpr const char* kProvisioningPath = "/vorna-broker/xml";

void log_line(int32_t level, const std::string& text) {
    const int32_t code = level == BROKER_LOG_ERROR ? kBrokerLogFailureCode : 0;
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, level, code, "%s", text.c_str());
}

void log_xml(XmlLogger* logger, const BrokerResponseDocument& document) {
    if (logger != nullptr) {
        logger->log(static_cast<const rapidxml::xml_document<char>&>(document.root()));
    }
}

// The same protocol floor as the broker transport's TLS context: TLS 1.2 and 1.3 only, no
// compression; the library's default cipher list.
void configure_tls(ssl::context& tls) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::no_compression);
    // The answer carries the ticket that admits to the session: the library wipes what it
    // decrypted once it has handed it over, and its buffers as they go.
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
    // TLS 1.2 at the lowest; a higher floor of the system's OpenSSL settings stays.
    vorna::openssl::setTlsFloor(tls.native_handle());
    SSL_CTX_set_security_level(tls.native_handle(), 1);
}

SecureString request_text(const SessionProvisioningRequest& request, SecureString& header) {
    const SecureString body =
        VornaBrokerSessionProvisionRequestV21(
            SessionProvisionInfo{request.cookieValue, request.gatewayTicket, request.clientLogId,
                                 request.timeZone, request.locale})
            .buildXmlMessage();
    header.append("POST ");
    header.append(kProvisioningPath);
    header.append(" HTTP/1.1\r\nHost: ");
    header.append(request.provisioner.ipAddress);
    header.append("\r\nContent-Type: text/xml charset=UTF-8\r\nContent-Length: ");
    header.append(std::to_string(body.size()));
    header.append("\r\n\r\n");
    SecureString whole = header;
    whole.append(body);
    return whole;
}

// One connection to one provisioner; its handlers run on the thread that runs `io`.
class Exchange {
public:
    Exchange(asio::io_context& io, ssl::context& tls, const SessionProvisioningRequest& request,
             std::string pinnedDer)
        : request_(request), stream_(io, tls), pinnedDer_(std::move(pinnedDer)) {}
    ~Exchange() { quil_secure_wipe(chunk_.data(), chunk_.size()); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void start(const tcp::resolver::results_type& endpoints) {
        // An address literal is a valid server name for the provisioner's purposes.
        SSL_set_tlsext_host_name(stream_.native_handle(), request_.provisioner.ipAddress.c_str());
        stream_.set_verify_mode(ssl::verify_peer);
        stream_.set_verify_callback([this](bool, ssl::verify_context& context) {
            return accepts(context.native_handle());
        });
        vorna::platform::asyncConnectUninherited(
            stream_.lowest_layer(), endpoints,
            [this](const boost::system::error_code& error, const tcp::endpoint&) {
                on_connect(error);
            });
    }

    // The deadline passed: the exchange ends without an answer.
    void expire() {
        if (received_ || failure_ != BrokerResult::ERROR_CODE_NONE) {
            return;
        }
        finished_ = true;
        log_line(BROKER_LOG_ERROR, "Session provisioning aborted due to timeout");
        close();
    }

    void close() {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    bool over() const {
        return received_ || finished_ || failure_ != BrokerResult::ERROR_CODE_NONE;
    }
    bool received() const { return received_; }
    Code failure() const { return failure_; }
    std::string_view answer() const { return answer_.text(); }

private:
    // Only the provisioner's own certificate is accepted: the leaf is compared by its DER
    // bytes, whatever its chain says; the handshake proves the peer holds its key.
    bool accepts(X509_STORE_CTX* context) const {
        if (X509_STORE_CTX_get_error_depth(context) != 0) {
            return true;
        }
        X509* presented = X509_STORE_CTX_get_current_cert(context);
        return presented != nullptr && broker_link::tls::to_der(presented) == pinnedDer_;
    }

    void fail(Code code, const std::string& line) {
        log_line(BROKER_LOG_ERROR, line);
        failure_ = code;
    }

    void on_connect(const boost::system::error_code& error) {
        if (error) {
            fail(BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                 "Connecting to session provisioning server failed : " + error.message());
            return;
        }
        log_line(BROKER_LOG_INFO, "Connected to session provisioning server successfully");
        stream_.async_handshake(ssl::stream_base::client,
                                [this](const boost::system::error_code& e) { on_handshake(e); });
    }

    void on_handshake(const boost::system::error_code& error) {
        if (error) {
            fail(BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                 "Session provisioning handshake failed: " + error.message());
            return;
        }
        // Log texts stay word for word, misspellings included: tools that read the log match them.
        log_line(BROKER_LOG_INFO, "Sending session provison request");
        SecureString header;
        request_text_ = request_text(request_, header);
        log_line(BROKER_LOG_INFO, "Request Header: ----------------------");
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s", header.c_str());
        log_line(BROKER_LOG_INFO, "Sending XML: -------------------------");
        const std::string_view whole(request_text_.data(), request_text_.size());
        if (auto document = BrokerResponseDocument::parse(whole.substr(header.size()))) {
            log_xml(request_.logger, **document);
        }
        asio::async_write(stream_, asio::buffer(request_text_.data(), request_text_.size()),
                          [this](const boost::system::error_code& e, std::size_t written) {
                              on_write(e, written);
                          });
    }

    void on_write(const boost::system::error_code& error, std::size_t written) {
        // Worded as the log's readers know it, though it counts the request's bytes.
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                          "Session provision response is %d bytes", static_cast<int>(written));
        secure_string_clear(request_text_);
        if (error) {
            fail(BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                 "Session provision request failed: " + error.message());
            return;
        }
        read_more();
    }

    void read_more() {
        stream_.async_read_some(
            asio::buffer(chunk_),
            [this](const boost::system::error_code& e, std::size_t length) { on_read(e, length); });
    }

    void on_read(const boost::system::error_code& error, std::size_t length) {
        const ProvisioningAnswer::State state =
            answer_.append(std::string_view(chunk_.data(), length));
        quil_secure_wipe(chunk_.data(), length);
        if (state == ProvisioningAnswer::State::Complete) {
            received_ = true;
            log_line(BROKER_LOG_INFO, "Session provision response received");
            return;
        }
        if (state == ProvisioningAnswer::State::TooLong) {
            fail(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
                 "Session provision response is longer than " +
                     std::to_string(ProvisioningAnswer::kMaxBytes) + " bytes");
            return;
        }
        if (error) {
            const bool ended = error == asio::error::eof || error == ssl::error::stream_truncated;
            fail(BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                 ended ? "Session provision response ended before it was complete"
                       : "Session provision response error: " + error.message());
            return;
        }
        read_more();
    }

    const SessionProvisioningRequest& request_;
    ssl::stream<tcp::socket> stream_;
    std::string pinnedDer_;
    SecureString request_text_;
    std::array<char, 4096> chunk_{};
    ProvisioningAnswer answer_;
    bool received_ = false;
    bool finished_ = false;
    Code failure_ = BrokerResult::ERROR_CODE_NONE;
};

SessionProvisioning exchange(const SessionProvisioningRequest& request) {
    const ProvisionerInfo& provisioner = request.provisioner;
    asio::io_context io;
    // The resolver would take a port number past any port for the one its low 16 bits name.
    if (broker_link::is_number_past_any_port(provisioner.port)) {
        throw std::runtime_error("the provisioner's port " + provisioner.port + " is no port");
    }
    tcp::resolver resolver(io);
    const tcp::resolver::results_type endpoints =
        resolver.resolve(provisioner.ipAddress, provisioner.port);  // throws when it fails
    ssl::context tls(ssl::context::tls_client);
    configure_tls(tls);
    std::string pinned = leaf_certificate_der(provisioner.leafCertificate);
    if (pinned.empty()) {
        throw std::runtime_error("the provisioner's leaf certificate cannot be read");
    }
    Exchange connection(io, tls, request, std::move(pinned));
    // Declared after what it posts to: it is joined before they go.
    broker_link::DeadlineWatch deadline(
        [&io, &connection](uint64_t) { asio::post(io, [&connection] { connection.expire(); }); });
    deadline.arm(SessionProvisioningService::kDeadlineMs, 1);
    connection.start(endpoints);
    log_line(BROKER_LOG_DEBUG, "Starting session provisioning service");
    while (!connection.over() && io.run_one() != 0) {
    }
    log_line(BROKER_LOG_DEBUG, "Stopping session provisioning service");
    deadline.disarm();
    connection.close();
    io.stop();

    if (connection.failure() != BrokerResult::ERROR_CODE_NONE) {
        return SessionProvisioning{connection.failure(), nullptr};
    }
    if (!connection.received()) {
        log_line(BROKER_LOG_ERROR, "Session provisioning timeout");
        return SessionProvisioning{BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT, nullptr};
    }
    auto document = BrokerResponseDocument::parse(connection.answer());
    if (!document) {
        log_line(BROKER_LOG_ERROR, "Session provisioning reponse is invalid XML");  // sic
        return SessionProvisioning{BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, nullptr};
    }
    log_line(BROKER_LOG_INFO, "Received XML: ------------------------");
    log_xml(request.logger, **document);
    return SessionProvisioning{BrokerResult::ERROR_CODE_NONE, std::move(*document)};
}

}  // namespace

ProvisioningAnswer::State ProvisioningAnswer::append(std::string_view piece) {
    if (state_ != State::Incomplete) {
        return state_;
    }
    // The tag may straddle two pieces: look from just before the new bytes.
    const std::size_t from =
        text_.size() >= kClosingTag.size() ? text_.size() - kClosingTag.size() + 1 : 0;
    text_.append(piece.data(), piece.size());
    if (std::string_view(text_.data(), text_.size()).find(kClosingTag, from) !=
        std::string_view::npos) {
        state_ = State::Complete;
    } else if (text_.size() > kMaxBytes) {
        state_ = State::TooLong;
    }
    return state_;
}

std::string leaf_certificate_der(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos) {
        broker_link::tls::X509Ptr certificate = broker_link::tls::parse_pem_lines(text);
        return certificate ? broker_link::tls::to_der(certificate.get()) : std::string();
    }
    std::string compact;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            compact.push_back(c);
        }
    }
    crypto::SecureBytes der;
    if (compact.empty() || !crypto::base64_decode_block(compact, der)) {
        return std::string();
    }
    broker_link::tls::X509Ptr certificate = broker_link::tls::parse_der(
        std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    return certificate ? broker_link::tls::to_der(certificate.get()) : std::string();
}

SessionProvisioning SessionProvisioningService::run(
    const SessionProvisioningRequest& request) const {
    try {
        return exchange(request);
    } catch (const std::exception& error) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Exception thrown during session provisioning: %s", error.what());
        return SessionProvisioning{BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                                   nullptr};
    }
}

SessionProvisioning run_session_provisioning(const SessionProvisioningRequest& request) {
    return SessionProvisioningService().run(request);
}

}  // namespace vorna::broker::client
