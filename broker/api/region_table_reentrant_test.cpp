// A log function that uses the region table: the table's lines come while it converts, reads
// its cache file or downloads on its worker, and a call back into it must come back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker/api/region_service_fake.h"
#include "broker/api/region_table.h"
#include "broker/api/vorna_broker.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/deadline.h"
#include "testing/support/temp_folder.h"

namespace vorna::broker {
namespace {

using namespace std::chrono_literals;
using testing::returnsWithin;

const std::string kBuiltinWspdtEndpoint = "https://wspdt.brokers.vorna-cloud.example";

class RegionTableReentrantTest : public ::testing::Test {
protected:
    void TearDown() override { RegionTable::instance().reset_for_tests(); }

    // Runs `work` with a log function that, at the first line starting with `linePrefix`,
    // looks a region up in the table; true when that lookup ran and found the built-in region.
    template <typename Work>
    bool lookupFromLogLine(const std::string& linePrefix, const char* what, Work work) {
        std::string found;
        bool called = false;
        log.set_on_line([&](const testing::LogLine& line) {
            if (!called && line.text.rfind(linePrefix, 0) == 0) {
                called = true;
                found = RegionTable::instance().endpoint_for("wspdt");
            }
        });
        returnsWithin(10s, what, work);
        log.set_on_line({});
        return called && found == kBuiltinWspdtEndpoint;
    }

    testing::BrokerLogCapture log;
};

TEST_F(RegionTableReentrantTest, TheLogFunctionMayUseTheTableWhileItConverts) {
    const bool looked = lookupFromLogLine("Found AWS broker address=", "a conversion", [] {
        EXPECT_EQ(registration_code_to_broker_address("https://wspdt+ABCD"), kBuiltinWspdtEndpoint);
    });
    EXPECT_TRUE(looked) << log.allText();
}

TEST_F(RegionTableReentrantTest, TheLogFunctionMayUseTheTableWhileItReadsItsCache) {
    testing::TempFolder folder("region_reentrant");  // no cache file: an error line
    const bool looked = lookupFromLogLine("Error reading cached table ", "a cache folder", [&] {
        vorna_broker_set_cache_file_location(folder.str().c_str());
    });
    EXPECT_TRUE(looked) << log.allText();
}

// The worker's line comes while the converting thread waits for its download.
TEST_F(RegionTableReentrantTest, TheLogFunctionMayUseTheTableFromTheDownloadWorker) {
    RegionServiceFake service({"Content-Length: 4\r\n\r\n{oops"});
    set_region_service_settings(service.settings());
    const bool looked = lookupFromLogLine("Error updating table ", "a failed download", [] {
        EXPECT_EQ(registration_code_to_broker_address("https://newzone+1"), "");
    });
    EXPECT_TRUE(looked) << log.allText();
    EXPECT_EQ(service.requests(), 1);
}

}  // namespace
}  // namespace vorna::broker
