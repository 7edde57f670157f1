#include "core/transport/endpoint_advert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::EventLogCapture;
using vorna::testing::runCommand;
using vorna::testing::TempFolder;

quil_ea_record recordOf(const std::vector<uint8_t>& bytes) {
    quil_ea_record record{};
    std::memcpy(record.data, bytes.data(), bytes.size());
    record.length = static_cast<uint32_t>(bytes.size());
    return record;
}

// A length-delimited field: its tag byte, a one-byte length and the bytes.
void field(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& bytes) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string prettyOsName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string value = line.substr(12);
            if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

class EndpointAdvert : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_mgmt_vorna_ea_init(), 0); }
    void TearDown() override {
        EXPECT_EQ(quil_mgmt_vorna_ea_live_allocations(), 0u);
        quil_mgmt_vorna_ea_deinit();
    }
};

TEST_F(EndpointAdvert, GeneratedAdvertisementDecodesWithProtocAndNamesThisMachine) {
    quil_ea_record record{};
    quil_mgmt_vorna_ea_generate_protobuf_blob(&record);
    ASSERT_GT(record.length, 0u);
    TempFolder folder("endpoint_advert");
    folder.write("advert.bin", std::string(reinterpret_cast<char*>(record.data), record.length));
    const std::string source = std::string(std::getenv("VORNA_SOURCE_DIR")) + "/core/transport";
    const auto result =
        runCommand("protoc --decode=vorna_ea.EaVornaEndpointParam -I" + source + " " + source +
                   "/endpoint_advert.proto < " + folder.file("advert.bin").string());
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string& text = result.output;
    const std::string expected[] = {
        "peer_type: EA_PEER_TYPE_CLIENT",
        "vorna_implementation: EA_VORNA_IMPLEMENTATION_SOFTWARE",
        "type: EA_OS_TYPE_LINUX",
        "distribution_name: \"" + prettyOsName() + "\"",
        "bits: 64",
        "num_of_cores: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)),
        "fw_part_number: \"SoftVorna CPU-ID = 0x",
        "device_name: \"Soft Vorna for 64-bit Linux (version=",
        "memory_size: ",
        "patch: 0",
        "branch_name: \"release/",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
#if defined(__x86_64__)
    EXPECT_NE(text.find("architecture: EA_PROCESSOR_ARCHITECTURE_X86"), std::string::npos) << text;
#endif
    for (const char* absent :
         {"vorna_agent_version", "virtual_", "platform_component", "clock_rate"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
    quil_ea_data data{};
    ASSERT_EQ(quil_mgmt_vorna_ea_get_data(&record, &data), 0);
    EXPECT_EQ(data.implementation, QUIL_EA_IMPLEMENTATION_SOFTWARE);
    EXPECT_EQ(std::string(data.part_number), "SoftVorn");
}

TEST_F(EndpointAdvert, DumpOfAServerWithNothingElse) {
    EventLogCapture log(QUIL_EVENT_CAT_PRI);
    const quil_ea_record record = recordOf({0x08, 0x02});
    ASSERT_EQ(
        quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "Peer Endpoint Type:", QUIL_EVENT_CAT_PRI),
        0);
    log.close();
    for (const char* line :
         {"===> Peer Endpoint Type: Server", "===> Vorna Implementation: Not Specified",
          "===> Software Part Number: Not Specified", "===> Device Name: Not Specified",
          "===> Memory Size: Not specified", "===> Virtual Desktop Provider: Not Specified",
          "===> Virtual KMP Driver Component: Not Specified"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_TRUE(log.texts("OS ").empty());
    EXPECT_TRUE(log.texts("Processor").empty());
}

TEST_F(EndpointAdvert, DumpTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* line;
    };
    std::vector<uint8_t> version;
    field(version, 0x1A, {0x08, 0x01, 0x10, 0x02});  // major 1, minor 2, nothing else
    std::vector<uint8_t> os;
    field(os, 0x6A, {0x08, 20});
    std::vector<uint8_t> processor;
    field(processor, 0x72, {0x08, 9, 0x18, 0xE8, 0x07});  // architecture 9, 1000 MHz
    std::vector<uint8_t> component;
    field(component, 0x32, {0x12, 0x02, 'z', 'o'});  // a desktop provider owned by "zo"
    const Case cases[] = {
        {version, "===> Vorna Version: no_branch_name@1.2.0.0 build date not given"},
        {os, "===> OS Type: Unknown Type. Refer to OS description."},
        {os, "===> OS System: Not Specified"},
        {processor, "===> Processor Architecture: Unknown Type 9"},
        {processor, "===> Processor Clock Rate: 1000 MHz"},
        {component, "===>     Owner: zo"},
        {{0x08, 0x07}, "===> Peer Type: Unknown Type 7"},
        // No value of the enumeration at all: read as the number it is.
        {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "===> Peer Type: Unknown Type 4294967295"},
        {{0x10, 0x02}, "===> Vorna Implementation: Hardware"},
    };
    for (const Case& c : cases) {
        EventLogCapture log(QUIL_EVENT_CAT_PRI);
        const quil_ea_record record = recordOf(c.bytes);
        EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "L", QUIL_EVENT_CAT_PRI), 0);
        log.close();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(EndpointAdvert, GetDataTable) {
    std::vector<uint8_t> hardware = {0x10, 0x02};
    field(hardware, 0x5A, {'A', 'B', 'C', 'D', 'E'});
    std::vector<uint8_t> longPart = {0x10, 0x01};
    field(longPart, 0x5A, {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t implementation;
        const char* part;
    };
    const Case cases[] = {
        {hardware, QUIL_EA_IMPLEMENTATION_HARDWARE, "ABCDE"},
        {longPart, QUIL_EA_IMPLEMENTATION_SOFTWARE, "12345678"},
        {{0x08, 0x01}, QUIL_EA_IMPLEMENTATION_OTHER, ""},
        {{0x10, 0x05}, QUIL_EA_IMPLEMENTATION_OTHER, ""},
    };
    for (const Case& c : cases) {
        const quil_ea_record record = recordOf(c.bytes);
        quil_ea_data data{};
        std::memset(&data, 0x55, sizeof data);
        ASSERT_EQ(quil_mgmt_vorna_ea_get_data(&record, &data), 0);
        EXPECT_EQ(data.implementation, c.implementation);
        EXPECT_EQ(std::string(data.part_number, strnlen(data.part_number, 12)), c.part);
        for (size_t i = std::strlen(c.part); i < sizeof data.part_number; ++i) {
            EXPECT_EQ(data.part_number[i], 0);
        }
    }
}

TEST_F(EndpointAdvert, EmptyUndecodableAndOversizedRecords) {
    EventLogCapture log(QUIL_EVENT_CAT_PRI);
    quil_ea_data data{};
    const quil_ea_record empty{};
    EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&empty, "L", QUIL_EVENT_CAT_PRI), -501);
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&empty, &data), -501);
    const quil_ea_record garbage = recordOf({0x5A, 0x40, 'x'});  // a string longer than its bytes
    EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&garbage, "L", QUIL_EVENT_CAT_PRI), -500);
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&garbage, &data), -501);
    // A 990-character device name: with the message itself more than the 1024-byte budget.
    std::vector<uint8_t> big = {0x62, 0xDE, 0x07};
    big.insert(big.end(), 990, 'n');
    const quil_ea_record oversized = recordOf(big);
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&oversized, &data), -501);
    log.close();
    EXPECT_TRUE(log.contains(
        "(quil_mgmt_vorna_ea_dump_protobuf_blob): cannot dump protobuf message size of zero"));
    EXPECT_TRUE(log.contains(
        "(quil_mgmt_vorna_ea_dump_protobuf_blob): decode failed for protobuf message (3 bytes)"));
    EXPECT_TRUE(log.contains_prefix("(vorna_ea_protobuf_c_alloc): failed to allocate"));
}

}  // namespace
