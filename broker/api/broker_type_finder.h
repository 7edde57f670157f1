// Broker-type detection: what kind of server an address names, found by probing. A search
// tries, per time-out pass, a Vorna broker-protocol hello (on 443, then 60443 when no port was
// given), a View set-locale request on 443 and a TLS connection to the host agent's port 4172,
// first with 1000 ms per connection attempt and then with 3000 ms. A registration code of a
// known region ends the search at once. Everything runs inside poll() on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/transport/https_xml_transport.h"
#include "broker/transport/transport_results.h"

namespace vorna::broker {

class QueryBrokerLink {
public:
    // The values 0 to 2 also name the probe being tried.
    enum BROKER_TYPE : int32_t {
        AWS_VORNA_BROKER = -3,
        NON_EXISTENT_BROKER = -2,
        UNKNOWN_BROKER = -1,
        VORNA_BROKER = 0,
        VIEW_BROKER = 1,
        DIRECT_HARD_HOST = 2,
    };

    // (type found, port it was found on, broker address of a registration code or empty).
    using ResultCallback =
        std::function<void(BROKER_TYPE, const std::string& port, const std::string& resolved)>;
    using TransportFactory = std::function<std::unique_ptr<broker_link::iHttpsXmlClient>()>;

    // Connection time-out of each pass in milliseconds; 0 ends the table.
    static constexpr int64_t kTimeouts[] = {1000, 3000, 0};
    static constexpr int64_t kPostTimeoutMs = 30000;

    // `address` begins with "https://"; an empty `port` probes the well-known ports. The
    // factory makes each probe's transport (the broker HTTPS transport by default).
    QueryBrokerLink(std::string address, std::string port, TransportFactory factory = {});
    virtual ~QueryBrokerLink();
    QueryBrokerLink(const QueryBrokerLink&) = delete;
    QueryBrokerLink& operator=(const QueryBrokerLink&) = delete;

    // Runs the current transport's ready handlers once, without blocking.
    virtual void poll();
    // Closes the current transport's connection.
    virtual void disconnect();

    // Starts the search; `callback` is called exactly once, maybe before this returns.
    void get_broker_type(ResultCallback callback);

    // The current probe's request body and path.
    std::string helloRequest();
    std::string resourcePath() const;

    static const char* type_name(int32_t type);

private:
    void try_next();
    bool choose_next_probe();
    void advance_probe();
    void handle_connect(const broker_link::cert_validation::ConnectResult& result);
    void handle_post_resp(const broker_link::PostResult& result);
    bool answer_matches_probe(const broker_link::PostResult& result) const;
    void end_search(BROKER_TYPE type);

    TransportFactory factory_;
    std::unique_ptr<broker_link::iHttpsXmlClient> previous_;
    std::unique_ptr<broker_link::iHttpsXmlClient> current_;
    ResultCallback callback_;
    BROKER_TYPE probe_ = UNKNOWN_BROKER;
    std::string address_;
    std::string port_;
    std::string resolved_address_;
    size_t timeout_index_ = 0;
    bool automatic_port_ = false;
    bool ended_ = false;
};

// True when `body` is an XML document whose top-level element is exactly `name`. An answer
// that is not well-formed, or that is larger or nested deeper than a broker answer may be,
// names nothing.
bool answer_root_is(std::string_view body, std::string_view name);

// The public type tag of a search result (VORN, VIEW, HARD, AWSV; 0 for none).
uint32_t broker_type_tag(int32_t type);

}  // namespace vorna::broker
