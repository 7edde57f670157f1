// Fetches the current region table from the registration service: one HTTPS GET of a fixed
// configuration file on a connection of its own. The exchange after the name's resolution is
// bounded by a deadline; the resolution itself takes as long as the system's resolver does.
// One object serves one download, run on the thread that calls download().
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "broker/api/region_response.h"

namespace vorna::broker {

// Where the table comes from. The product uses the defaults; tests point them at a loopback
// server with a CA of their own.
struct RegionServiceSettings {
    std::string host = "regcode-lookup.vorna-cloud.example";  // name, TLS name and Host header
    std::string port = "443";
    std::string trusted_ca_pem;  // empty: the platform's trusted roots
    std::chrono::milliseconds deadline{20000};
};

RegionServiceSettings region_service_settings();
void set_region_service_settings(const RegionServiceSettings& settings);

inline constexpr const char* kRegionTablePath = "/cm-lookup.cfg";

class RegionDownloader {
public:
    explicit RegionDownloader(RegionServiceSettings settings = region_service_settings());
    virtual ~RegionDownloader();
    RegionDownloader(const RegionDownloader&) = delete;
    RegionDownloader& operator=(const RegionDownloader&) = delete;

    // The table; throws std::runtime_error with the failure's message (a resolution error as
    // boost::system::system_error).
    virtual RegionTree download();

private:
    using tcp = boost::asio::ip::tcp;

    void prepare_tls();
    void handle_connect(const boost::system::error_code& error);
    void handle_handshake(const boost::system::error_code& error);
    void handle_write(const boost::system::error_code& error);
    void handle_read_header(const boost::system::error_code& error);
    void handle_read_body(const boost::system::error_code& error, size_t received);
    void fail(RegionFailureLine log_line, const std::string& message);
    void finish(RegionTree table);

    RegionServiceSettings settings_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_context_;
    boost::asio::ssl::stream<tcp::socket> stream_;
    std::string request_;
    boost::asio::streambuf header_buffer_{kRegionHeaderLimit};  // bounded: up to the body's "{"
    std::vector<char> body_buffer_;
    std::string body_text_;
    RegionTree result_;
    std::string error_;
    bool finished_ = false;
};

}  // namespace vorna::broker
