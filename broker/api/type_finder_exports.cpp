// The exported type finder: a handle of its own that runs one blocking search at a time on
// the calling thread, which another thread may cancel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "broker/api/broker_type_finder.h"
#include "broker/api/vorna_broker.h"

namespace vorna::broker {
namespace {

// Between polls the search waits this long, or until a cancel wakes it.
constexpr std::chrono::milliseconds kPollPause{10};

}  // namespace

struct TypeFinderHandle {
    std::unique_ptr<QueryBrokerLink> finder;
    bool done = false;
    uint32_t type_tag = VORNA_BROKER_TYPE_NONE;
    std::string found_port;
    std::atomic<bool> cancelled{false};
    std::string resolved_address;
    std::mutex wake_lock;
    std::condition_variable wake;

    void set_result(QueryBrokerLink::BROKER_TYPE type, const std::string& port,
                    const std::string& resolved) {
        type_tag = broker_type_tag(type);
        found_port = port;
        resolved_address = resolved;
        done = true;
    }

    void cancel() {
        {
            const std::lock_guard lock(wake_lock);
            cancelled.store(true);
        }
        wake.notify_all();
    }

    // Polls the finder until its search ended or a cancel came.
    void wait_for_result() {
        while (!cancelled.load()) {
            finder->poll();
            if (done) return;
            std::unique_lock lock(wake_lock);
            wake.wait_for(lock, kPollPause, [this] { return cancelled.load(); });
        }
    }
};

namespace {

TypeFinderHandle* handle_of(vorna_broker_type_finder_t handle) {
    return reinterpret_cast<TypeFinderHandle*>(handle);
}

// Copies `text` into a caller's buffer of `size` bytes, zero-filled first; false when it
// does not fit with its terminator (a negative size never fits).
bool copy_out(const std::string& text, char* buffer, int32_t size) {
    if (static_cast<int64_t>(size) <= static_cast<int64_t>(text.size())) {
        return false;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::memcpy(buffer, text.data(), text.size());
    return true;
}

}  // namespace
}  // namespace vorna::broker

using vorna::broker::QueryBrokerLink;
using vorna::broker::TypeFinderHandle;

int32_t vorna_broker_create_type_finder(vorna_broker_type_finder_t* out) {
    if (out == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    try {
        *out = reinterpret_cast<vorna_broker_type_finder_t>(new TypeFinderHandle());
    } catch (...) {  // nothing is thrown across the interface
        return VORNA_BROKER_ERROR_FAILED;
    }
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_find_type(vorna_broker_type_finder_t finder, const char* address,
                               const char* port, uint32_t* type_tag) {
    return vorna_broker_find_type_extended(finder, address, port, type_tag, nullptr, 0, nullptr, 0);
}

int32_t vorna_broker_find_type_extended(vorna_broker_type_finder_t finder, const char* address,
                                        const char* port, uint32_t* type_tag, char* port_buffer,
                                        int32_t port_size, char* resolved_buffer,
                                        int32_t resolved_size) {
    if (finder == nullptr || address == nullptr || type_tag == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    TypeFinderHandle* handle = vorna::broker::handle_of(finder);
    try {
        std::string url = address;
        if (url.rfind("https://", 0) != 0) {
            url = "https://" + url;
        }
        handle->finder.reset();
        handle->finder = std::make_unique<QueryBrokerLink>(url, port != nullptr ? port : "");
        handle->done = false;
        handle->type_tag = VORNA_BROKER_TYPE_NONE;
        handle->cancelled.store(false);
        handle->finder->get_broker_type([handle](QueryBrokerLink::BROKER_TYPE type,
                                                 const std::string& found_port,
                                                 const std::string& resolved) {
            handle->set_result(type, found_port, resolved);
        });
        if (!handle->done) {
            handle->wait_for_result();
        }
    } catch (...) {  // a transport that could not be made, memory: nothing is thrown across
        return VORNA_BROKER_ERROR_FAILED;
    }
    if (handle->cancelled.load()) {
        return VORNA_BROKER_ERROR_CANCELLED;
    }
    if (handle->type_tag == VORNA_BROKER_TYPE_NONE) {
        return VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE;
    }
    *type_tag = handle->type_tag;
    if (port_buffer != nullptr &&
        !vorna::broker::copy_out(handle->found_port, port_buffer, port_size)) {
        return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
    }
    if (resolved_buffer != nullptr &&
        !vorna::broker::copy_out(handle->resolved_address, resolved_buffer, resolved_size)) {
        return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
    }
    return VORNA_BROKER_ERROR_NONE;
}

void vorna_broker_cancel_find_type(vorna_broker_type_finder_t finder) {
    if (finder != nullptr) {
        vorna::broker::handle_of(finder)->cancel();
    }
}

void vorna_broker_free_type_finder(vorna_broker_type_finder_t finder) {
    std::unique_ptr<TypeFinderHandle> owned(vorna::broker::handle_of(finder));
}
