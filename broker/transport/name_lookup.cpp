#include "broker/transport/name_lookup.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/loaded_library.h"

namespace broker_link {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The system's resolver reads a service written as a number as a port cut to 16 bits, so
// 65979 would reach port 443: a number that no port has is refused before it is asked. Its
// conversion negates what follows a minus sign, so -18446744073709551173 would reach 443 too:
// a negative number is no port either.
bool is_number_past_any_port(const std::string& service) {
    if (service.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(service.c_str(), &end, 10);
    if (end == service.c_str() || *end != '\0') return false;
    const bool negative = service.find('-') != std::string::npos;
    return negative || errno == ERANGE || number > 0xFFFF;
}

// What the lookup thread and the loop share: whether the answer is still wanted. The thread
// posts into the loop only under the lock and only while it is, so a lookup whose owner has
// gone never reaches its loop.
struct NameLookup::Shared {
    std::mutex mutex;
    bool wanted = true;
};

NameLookup::NameLookup(Key, asio::io_context& io, Handler handler)
    : handler_(std::move(handler)),
      work_(asio::make_work_guard(io)),
      shared_(std::make_shared<Shared>()) {}

NameLookup::~NameLookup() {
    const std::lock_guard lock(shared_->mutex);
    shared_->wanted = false;
}

std::shared_ptr<NameLookup> NameLookup::start(asio::io_context& io, const std::string& host,
                                              const std::string& service, Handler handler) {
    auto lookup = std::make_shared<NameLookup>(Key(), io, std::move(handler));
    std::weak_ptr<NameLookup> owner = lookup;
    // The thread may outlive the library's unload by the application.
    vorna::platform::keepThisLibraryLoaded();
    std::thread([shared = lookup->shared_, owner, &io, host, service] {
        pthread_setname_np(pthread_self(), kNameLookupThreadName);
        asio::io_context own;
        tcp::resolver resolver(own);
        boost::system::error_code error = asio::error::service_not_found;
        Results results;
        if (!is_number_past_any_port(service)) {
            results = resolver.resolve(host, service, tcp::resolver::address_configured, error);
        }
        const std::lock_guard lock(shared->mutex);
        if (shared->wanted) {
            asio::post(io, [owner, error, results] {
                if (auto lookup = owner.lock()) {
                    lookup->deliver(error, results);
                }
            });
        }
    }).detach();
    return lookup;
}

void NameLookup::deliver(const boost::system::error_code& error, const Results& results) {
    {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->wanted) {
            return;
        }
        shared_->wanted = false;
    }
    complete(error, results);
}

void NameLookup::cancel() {
    {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->wanted) {
            return;
        }
        shared_->wanted = false;
    }
    complete(asio::error::operation_aborted, Results());
}

void NameLookup::complete(const boost::system::error_code& error, const Results& results) {
    work_.reset();
    Handler handler = std::move(handler_);
    if (handler) {
        handler(error, results);
    }
}

}  // namespace broker_link
