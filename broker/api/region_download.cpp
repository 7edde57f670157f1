#include "broker/api/region_download.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "broker/runtime/broker_log.h"
#include "platform/uninherited_sockets.h"

namespace vorna::broker {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

constexpr size_t kBodyBufferBytes = 2048;
constexpr const char* kTimeoutText = "Timeout while downloading the regcode table.";
constexpr const char* kNoHostCheckText = "no certificate check for the host name";

std::mutex g_settings_lock;
RegionServiceSettings& settings_slot() {
    static RegionServiceSettings settings;
    return settings;
}

using HeaderIterator = asio::buffers_iterator<asio::streambuf::const_buffers_type>;

// Read until the body's "{": what arrived is looked at whole each time, since the empty line
// that ends the header lines decides which brace counts.
std::pair<HeaderIterator, bool> body_opened(HeaderIterator begin, HeaderIterator end) {
    const std::string arrived(begin, end);
    const size_t at = find_body_start(arrived);
    if (at == std::string::npos) return {begin, false};
    return {begin + static_cast<std::ptrdiff_t>(at + 1), true};
}

bool log_certificate_name(bool preverified, ssl::verify_context& context) {
    char name[256] = {};
    if (X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle())) {
        X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    }
    broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_INFO, 0, "X509 cert name %s", name);
    return preverified;  // the TLS library's verdict, host name included, stands
}

}  // namespace

RegionServiceSettings region_service_settings() {
    const std::lock_guard lock(g_settings_lock);
    return settings_slot();
}

void set_region_service_settings(const RegionServiceSettings& settings) {
    const std::lock_guard lock(g_settings_lock);
    settings_slot() = settings;
}

RegionDownloader::RegionDownloader(RegionServiceSettings settings)
    : settings_(std::move(settings)),
      tls_context_(ssl::context::sslv23_client),
      stream_(io_, tls_context_) {
    tls_context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                             ssl::context::no_compression);
    request_ = std::string("GET ") + kRegionTablePath + " HTTP/1.1\r\nHost: " + settings_.host +
               "\r\n\r\n";
}

RegionDownloader::~RegionDownloader() = default;

void RegionDownloader::prepare_tls() {
    if (settings_.trusted_ca_pem.empty()) {
        tls_context_.set_default_verify_paths();
    } else {
        tls_context_.add_certificate_authority(
            asio::buffer(settings_.trusted_ca_pem.data(), settings_.trusted_ca_pem.size()));
    }
    SSL* ssl = stream_.native_handle();
    SSL_set_tlsext_host_name(ssl, settings_.host.c_str());
    // The certificate must name the host. An empty name (which resolves to this machine)
    // gives the check nothing to match, and a check the library could not take would let any
    // certificate the trust store accepts pass: the download fails before it connects.
    if (settings_.host.empty() || SSL_set1_host(ssl, settings_.host.c_str()) != 1) {
        log_region_failure(RegionFailureLine::HANDSHAKE, kNoHostCheckText);
        throw std::runtime_error(kNoHostCheckText);
    }
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(&log_certificate_name);
}

RegionTree RegionDownloader::download() {
    tcp::resolver resolver(io_);
    const tcp::resolver::results_type endpoints =
        resolver.resolve(settings_.host, settings_.port, tcp::resolver::address_configured);
    body_buffer_.resize(kBodyBufferBytes);
    prepare_tls();
    vorna::platform::asyncConnectUninherited(
        stream_.lowest_layer(), endpoints,
        [this](const boost::system::error_code& error, const tcp::endpoint&) {
            handle_connect(error);
        });
    io_.run_for(settings_.deadline);
    if (!finished_) {
        throw std::runtime_error(kTimeoutText);
    }
    if (!error_.empty()) {
        throw std::runtime_error(error_);
    }
    return std::move(result_);
}

void RegionDownloader::handle_connect(const boost::system::error_code& error) {
    if (error) return fail(RegionFailureLine::CONNECT, error.message());
    stream_.async_handshake(ssl::stream_base::client,
                            [this](const boost::system::error_code& e) { handle_handshake(e); });
}

void RegionDownloader::handle_handshake(const boost::system::error_code& error) {
    if (error) return fail(RegionFailureLine::HANDSHAKE, error.message());
    asio::async_write(stream_, asio::buffer(request_),
                      [this](const boost::system::error_code& e, size_t) { handle_write(e); });
}

void RegionDownloader::handle_write(const boost::system::error_code& error) {
    if (error) return fail(RegionFailureLine::SEND, error.message());
    asio::async_read_until(
        stream_, header_buffer_, &body_opened,
        [this](const boost::system::error_code& e, size_t) { handle_read_header(e); });
}

void RegionDownloader::handle_read_header(const boost::system::error_code& error) {
    if (error) return fail(RegionFailureLine::READ_HEADER, error.message());
    const std::string arrived(asio::buffers_begin(header_buffer_.data()),
                              asio::buffers_end(header_buffer_.data()));
    header_buffer_.consume(header_buffer_.size());
    const size_t body_start = find_body_start(arrived);
    RegionResponseError problem;
    const std::optional<size_t> remaining = remaining_body_length(arrived, body_start, problem);
    if (!remaining) return fail(problem.log_line, problem.message);
    body_text_ = arrived.substr(body_start);
    // The buffer grows to what is still to come (bounded by the body limit) and no further.
    if (*remaining > body_buffer_.size()) body_buffer_.resize(*remaining);
    asio::async_read(stream_, asio::buffer(body_buffer_.data(), *remaining),
                     [this](const boost::system::error_code& e, size_t received) {
                         handle_read_body(e, received);
                     });
}

void RegionDownloader::handle_read_body(const boost::system::error_code& error, size_t received) {
    if (error) return fail(RegionFailureLine::READ_BODY, error.message());
    body_text_.append(body_buffer_.data(), received);
    RegionResponseError problem;
    std::optional<RegionTree> table = parse_region_body(body_text_, problem);
    if (!table) return fail(problem.log_line, problem.message);
    finish(std::move(*table));
}

void RegionDownloader::fail(RegionFailureLine log_line, const std::string& message) {
    log_region_failure(log_line, message);
    error_ = message.empty() ? std::string("The regcode table download failed") : message;
    finished_ = true;
    io_.stop();
}

void RegionDownloader::finish(RegionTree table) {
    result_ = std::move(table);
    finished_ = true;
    io_.stop();
}

}  // namespace vorna::broker
