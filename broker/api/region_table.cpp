#include "broker/api/region_table.h"

#include <boost/property_tree/json_parser.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>

#include "broker/api/region_cache.h"
#include "broker/api/region_download.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker {
namespace {

// One endpoint per region of the hosted broker service; the host names are configuration.
constexpr const char* kBuiltinTable = R"({
    "FRbeta": "https://frbeta.brokers.vorna-cloud.example",
    "FRgamma": "https://frgamma.brokers.vorna-cloud.example",
    "FRiad": "https://friad.brokers.vorna-cloud.example",
    "FRpdt": "https://frpdt.brokers.vorna-cloud.example",
    "FRpdx": "https://frpdx.brokers.vorna-cloud.example",
    "SLbeta": "https://slbeta.brokers.vorna-cloud.example",
    "SLiad": "https://sliad.brokers.vorna-cloud.example",
    "SLtest": "https://sltest.brokers.vorna-cloud.example",
    "wsdub": "https://wsdub.brokers.vorna-cloud.example",
    "wsfra": "https://wsfra.brokers.vorna-cloud.example",
    "WSgamma": "https://wsgamma.brokers.vorna-cloud.example",
    "wsgru": "https://wsgru.brokers.vorna-cloud.example",
    "wsicn": "https://wsicn.brokers.vorna-cloud.example",
    "wslhr": "https://wslhr.brokers.vorna-cloud.example",
    "wsnrt": "https://wsnrt.brokers.vorna-cloud.example",
    "wspdt": "https://wspdt.brokers.vorna-cloud.example",
    "WSpdx": "https://wspdx.brokers.vorna-cloud.example",
    "wssin": "https://wssin.brokers.vorna-cloud.example",
    "wssyd": "https://wssyd.brokers.vorna-cloud.example",
    "wsyul": "https://wsyul.brokers.vorna-cloud.example",
    "wszhy": "https://wszhy.brokers.vorna-cloud.example",
    "wsbom": "https://wsbom.brokers.vorna-cloud.example",
    "wscpt": "https://wscpt.brokers.vorna-cloud.example",
    "wsosu": "https://wsosu.brokers.vorna-cloud.example"
}
)";

constexpr size_t kSchemeLength = 8;  // "https://", which every caller puts in front

RegionTree builtin_table() {
    RegionTree table;
    std::istringstream json(kBuiltinTable);
    boost::property_tree::read_json(json, table);
    return table;
}

// Set on a download's worker thread, whose log lines may reach a log function that uses the
// table: that thread cannot wait for its own download.
thread_local bool t_onRefreshWorker = false;

// The worker's part of a refresh: download, write the cache, give the table.
RegionTree refresh_task(std::string cache_folder) {
    t_onRefreshWorker = true;
    try {
        RegionTree table;
        {
            RegionDownloader downloader;
            table = downloader.download();
        }
        if (!cache_folder.empty()) {
            write_region_cache(cache_folder, table);
        }
        return table;
    } catch (const std::exception& e) {
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Error updating table %s", e.what());
        throw std::runtime_error(e.what());
    }
}

}  // namespace

RegionTable::RegionTable() : table_(builtin_table()) {}

RegionTable& RegionTable::instance() {
    static RegionTable table;  // made once, also when first used from two threads
    return table;
}

void RegionTable::reset_for_tests() {
    std::unique_lock lock(lock_);
    while (pending_.valid() && !t_onRefreshWorker) {
        wait_for_refresh_locked(lock);
    }
    cache_folder_.clear();
    table_ = builtin_table();
}

// The lines are logged once the lock is let go: the log function may use the table.
std::string RegionTable::convert(const std::string& url) {
    std::string endpoint;
    try {
        std::unique_lock lock(lock_);
        endpoint = convert_locked(url, lock);
    } catch (const std::exception& e) {
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_INFO, 0, "Exception =%s.",
                          e.what());
        return {};
    }
    if (!endpoint.empty()) {
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_INFO, 0,
                          "Found AWS broker address=%s", endpoint.c_str());
    }
    return endpoint;
}

std::string RegionTable::convert_locked(const std::string& url,
                                        std::unique_lock<std::mutex>& lock) {
    const std::string rest = url.size() > kSchemeLength ? url.substr(kSchemeLength) : "";
    const size_t plus = rest.find('+');
    if (rest.empty() || plus == std::string::npos) {
        return {};
    }
    const std::string key = rest.substr(0, plus);
    std::string endpoint = endpoint_for_locked(key, lock);
    if (endpoint.empty()) {
        start_refresh_locked();
        wait_for_refresh_locked(lock);
        endpoint = endpoint_for_locked(key, lock);
    }
    return endpoint;
}

std::string RegionTable::endpoint_for(const std::string& key) {
    std::unique_lock lock(lock_);
    return endpoint_for_locked(key, lock);
}

std::string RegionTable::endpoint_for_locked(const std::string& key,
                                             std::unique_lock<std::mutex>& lock) {
    wait_for_refresh_locked(lock);
    const auto node = table_.get_child_optional(RegionTree::path_type(key, '.'));
    return node ? node->data() : std::string();
}

void RegionTable::use_cache_folder(const std::string& folder) {
    std::string failure;
    size_t uninflated = 0;
    {
        const std::lock_guard lock(lock_);
        cache_folder_ = folder;
        if (folder.empty()) {
            return;
        }
        try {
            table_ = read_region_cache(folder, &uninflated);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {  // logged without the lock: the log function may use the table
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Error reading cached table %s", failure.c_str());
    } else if (uninflated != 0) {
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Error inflating cached table (%zu bytes): the table is empty until "
                          "the next download",
                          uninflated);
    }
}

void RegionTable::start_refresh() {
    const std::lock_guard lock(lock_);
    start_refresh_locked();
}

void RegionTable::start_refresh_locked() {
    if (pending_.valid()) {
        return;  // one download at a time; the pending one lands first
    }
    pending_ = std::async(std::launch::async, refresh_task, cache_folder_).share();
    ++refreshes_;
}

void RegionTable::wait_for_refresh() {
    std::unique_lock lock(lock_);
    wait_for_refresh_locked(lock);
}

void RegionTable::wait_for_refresh_locked(std::unique_lock<std::mutex>& lock) {
    if (!pending_.valid() || t_onRefreshWorker) {
        return;  // the worker answers from the table as it stands
    }
    const std::shared_future<RegionTree> pending = pending_;
    const uint64_t refresh = refreshes_;
    lock.unlock();
    pending.wait();
    lock.lock();
    if (refresh != refreshes_ || !pending_.valid()) {
        return;  // another waiter landed it (and maybe started the next one)
    }
    pending_ = {};
    try {
        table_ = pending.get();
    } catch (const std::exception&) {
        // The task logged it; the table stays as it was.
    }
}

RegionTree RegionTable::snapshot() {
    std::unique_lock lock(lock_);
    wait_for_refresh_locked(lock);
    return table_;
}

std::string registration_code_to_broker_address(const std::string& url) {
    return RegionTable::instance().convert(url);
}

void load_cached_region_table(const std::string& folder) {
    RegionTable::instance().use_cache_folder(folder);
}

}  // namespace vorna::broker

void vorna_broker_set_cache_file_location(const char* folder) {
    if (folder == nullptr) {
        return;  // nothing to copy; the table keeps its folder
    }
    // An export with no result: what it cannot do for want of memory is logged as a cache
    // that could not be read, and the table keeps what it had.
    try {
        vorna::broker::load_cached_region_table(folder);
    } catch (const std::exception& e) {
        using namespace vorna::broker;
        broker_log_printf(BROKER_LOG_MODULE_TYPE_FINDER, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Error reading cached table %s", e.what());
    }
}
