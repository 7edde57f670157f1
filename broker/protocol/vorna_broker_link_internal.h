// Pieces shared by the source files of VornaBrokerLink; not for other users.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "broker/protocol/vorna_broker_link.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker::client {

// The operation the I/O loop is working on, so that an exception thrown inside the loop
// can still end it with a result; `answered` keeps that to once.
struct VornaBrokerLink::PendingOperation {
    std::function<void(BrokerResult)> fail;
    bool answered = false;
};

template <typename... Results>
std::function<void(BrokerResult, Results...)> VornaBrokerLink::track(
    std::function<void(BrokerResult, Results...)> callback, Results... onFailure) {
    auto operation = std::make_shared<PendingOperation>();
    operation->fail = [callback, onFailure...](BrokerResult result) {
        callback(std::move(result), onFailure...);
    };
    pending_ = operation;
    return [operation, callback = std::move(callback)](BrokerResult result, Results... results) {
        if (operation->answered) {
            return;  // already ended by a failure of the loop
        }
        operation->answered = true;
        callback(std::move(result), std::move(results)...);
    };
}

namespace link_detail {

constexpr const char* kBrokerPath = "/vorna-broker/xml";
constexpr std::int64_t kShortExchangeMs = 30000;  // hello, desktop list, desktop operation, log-out
constexpr std::int64_t kCredentialExchangeMs = 40000;  // authentication and allocation

inline void log_text(int32_t level, int32_t code, const std::string& text) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, level, code, "%s", text.c_str());
}

inline void log_error(const std::string& text) {
    log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, text);
}

std::string version_text(const Version& v);

// The broker error code for something thrown inside the client: bad numbers and unreadable
// answers are a mangled answer; every other failure (memory, random numbers, crypto) a
// system failure.
BrokerResult::eERROR_CODE code_for_exception(const std::exception& error);

}  // namespace link_detail
}  // namespace vorna::broker::client
