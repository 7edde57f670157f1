// Registration codes of hosted brokers: "<region key>+<code>" typed in place of a broker
// address. The region table maps region keys to broker endpoints; it starts from a built-in
// copy, may be replaced by the cache file in the cache folder, and is downloaded again from the
// registration service when a key is not found. Every download is written back to the cache.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include "broker/api/region_response.h"

namespace vorna::broker {

class RegionTable {
public:
    // The one table of the process, made with the built-in table on first use.
    static RegionTable& instance();

    // Back to the built-in table, no cache folder and no pending download; tests only.
    void reset_for_tests();

    // The broker endpoint of the registration code in `url` (a URL whose first eight
    // characters are "https://"); empty when it is none or its region is unknown even after a
    // download.
    std::string convert(const std::string& url);

    // The endpoint of `key` (read as a path with "." between levels), or empty text. A
    // pending download lands first.
    std::string endpoint_for(const std::string& key);

    // Sets the cache folder; a folder that is not empty replaces the table by its cache file
    // (a file that does not read is logged and leaves the table as it was).
    void use_cache_folder(const std::string& folder);

    // Starts a download on a worker thread; wait_for_refresh() takes its table.
    void start_refresh();
    void wait_for_refresh();

    // The whole table as it stands (after a pending download).
    RegionTree snapshot();

private:
    RegionTable();

    // The lookup of convert: the key's endpoint, downloading the table once when it is not
    // there. Called and returns with `lock` held.
    std::string convert_locked(const std::string& url, std::unique_lock<std::mutex>& lock);
    std::string endpoint_for_locked(const std::string& key, std::unique_lock<std::mutex>& lock);
    void start_refresh_locked();
    // Lands a pending download. The wait lets go of `lock`: the worker logs, and the log
    // function may use the table from the worker's thread. Returns with `lock` held.
    void wait_for_refresh_locked(std::unique_lock<std::mutex>& lock);

    std::mutex lock_;  // conversions may come from several client threads
    RegionTree table_;
    std::string cache_folder_;
    std::shared_future<RegionTree> pending_;
    uint64_t refreshes_ = 0;  // downloads started: tells whether the one awaited landed already
};

// The registration-code conversion of the process's region table; never throws.
std::string registration_code_to_broker_address(const std::string& url);

// Hands a new cache folder to the process's region table, which reads its cache file at once.
void load_cached_region_table(const std::string& folder);

}  // namespace vorna::broker
