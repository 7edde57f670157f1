// Name resolution that a cancel or an expired deadline can end at once. The system's resolver
// may block for its whole DNS time-out; a lookup on boost.asio's resolver would hold the I/O
// loop (and so the caller's blocking call) until then, whatever cancel did. Here the lookup
// runs on a thread of its own, the loop holds work only while the answer is still wanted, and
// a cancelled lookup's late answer is dropped without touching the loop or its owner again.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace broker_link {

// The name each lookup thread runs under: it shows in a debugger's list, and a test that counts
// the process's threads waits until none of that name is left.
inline constexpr char kNameLookupThreadName[] = "broker lookup";

// True for a service written as a number that no port has (past 65535, or negative): the
// system's resolver cuts such a number to 16 bits (65979 would reach port 443) rather than
// refuse it.
bool is_number_past_any_port(const std::string& service);

class NameLookup {
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const boost::system::error_code&, const Results&)>;

    // Starts resolving `host` for `service` (may be empty) with the address-configured flag;
    // a service written as a number past 65535, or as a negative one, names no port and
    // answers service_not_found.
    // `handler` runs once on the thread that runs `io`: with the answer, or with
    // operation_aborted after cancel(). Throws std::system_error when no thread can be made.
    static std::shared_ptr<NameLookup> start(boost::asio::io_context& io, const std::string& host,
                                             const std::string& service, Handler handler);

    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // On the loop's thread: calls the handler with operation_aborted now; the answer, whenever
    // it comes, is dropped. Nothing when the handler has run already.
    void cancel();

    struct Key {
        explicit Key() = default;
    };  // only start() makes lookups
    NameLookup(Key, boost::asio::io_context& io, Handler handler);

private:
    struct Shared;
    // The answer, posted by the lookup thread; dropped when cancel came first.
    void deliver(const boost::system::error_code& error, const Results& results);
    void complete(const boost::system::error_code& error, const Results& results);

    Handler handler_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace broker_link
