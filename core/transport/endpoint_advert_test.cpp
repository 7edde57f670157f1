#include "core/transport/endpoint_advert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/runtime/build_info.h"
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
        "revision: 0",
        "branch_name: \"release/",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
#if defined(__x86_64__)
    EXPECT_NE(text.find("architecture: EA_PROCESSOR_ARCHITECTURE_X86"), std::string::npos) << text;
    // The processor's own bit count, not only the operating system's.
    const std::string processor = text.substr(text.find("processor {"));
    EXPECT_NE(processor.find("  bits: 64\n"), std::string::npos) << processor;
#endif
    unsigned major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(kVornaProductVersion, "%u.%u", &major, &minor), 2);
    EXPECT_NE(
        text.find("major: " + std::to_string(major) + "\n  minor: " + std::to_string(minor) + "\n"),
        std::string::npos)
        << text;
    // The build time in UTC, to the second.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("date_built: \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"")))
        << text;
    for (const char* absent :
         {"vorna_agent_version", "virtual_", "platform_component", "clock_rate", "build_suffix"}) {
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

// What the peer did not say is logged at debug level, what it said at info, in every block:
// an empty OS block and an empty processor block (each present, with no field) included.
TEST_F(EndpointAdvert, NotSpecifiedFormsAreDebugAndTheOthersInfo) {
    std::vector<uint8_t> bytes = {0x08, 0x02};
    field(bytes, 0x6A, {});                 // os, no field
    field(bytes, 0x72, {});                 // processor, no field
    field(bytes, 0x32, {0x12, 0x01, 'o'});  // a desktop provider with an owner and nothing else
    std::vector<uint8_t> zeroTypes = {0x08, 0x02};
    field(zeroTypes, 0x6A, {0x08, 0x00});  // OS type 0
    field(zeroTypes, 0x72, {0x08, 0x00});  // processor architecture 0
    for (const std::vector<uint8_t>& advertisement : {bytes, zeroTypes}) {
        EventLogCapture log(QUIL_EVENT_CAT_PRI);
        const quil_ea_record record = recordOf(advertisement);
        ASSERT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "L", QUIL_EVENT_CAT_PRI), 0);
        log.close();
        for (const char* line :
             {"===> OS Type: Not Specified", "===> Processor Architecture: Not Specified"}) {
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.allText();
        }
        for (const vorna::testing::LogLine& line : log.lines()) {
            if (line.text.rfind("===> ", 0) != 0) continue;
            const bool notGiven = line.text.find("Not Specified") != std::string::npos ||
                                  line.text.find("Not specified") != std::string::npos;
            EXPECT_EQ(line.level, notGiven ? QUIL_EVENT_LEVEL_DEBUG : QUIL_EVENT_LEVEL_INFO)
                << line.text;
        }
    }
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
    std::vector<uint8_t> described;                  // a desktop provider that describes itself
    field(described, 0x32, {0x1A, 0x03, 'v', 'd', 'p'});
    std::vector<uint8_t> emptyBranch;
    field(emptyBranch, 0x1A, {0x2A, 0x00, 0x32, 0x01, 'd'});  // branch "", date "d"
    std::vector<uint8_t> osTypes[2], architectures[2];
    field(osTypes[0], 0x6A, {0x08, 13});
    field(osTypes[1], 0x6A, {0x08, 14});
    field(architectures[0], 0x72, {0x08, 7});
    field(architectures[1], 0x72, {0x08, 8});
    std::vector<uint8_t> drivers;  // a video driver owned by "v", no audio driver
    field(drivers, 0x42, {0x12, 0x01, 'v'});
    std::vector<uint8_t> others;  // two other virtual components, one other platform one
    field(others, 0x52, {0x12, 0x01, 'a'});
    field(others, 0x52, {0x12, 0x01, 'b'});
    others.push_back(0x82);  // field 16, length-delimited: a two-byte tag
    field(others, 0x01, {0x12, 0x01, 'p'});
    const Case cases[] = {
        {version, "===> Vorna Version: no_branch_name@1.2.0.0 build date not given"},
        {os, "===> OS Type: Unknown Type. Refer to OS description."},
        {os, "===> OS System: Not Specified"},
        {processor, "===> Processor Architecture: Unknown Type 9"},
        {processor, "===> Processor Clock Rate: 1000 MHz"},
        {component, "===>     Owner: zo"},
        {{0x08, 0x07}, "===> Peer Type: Unknown Type 7"},
        {{0x08, 0x00}, "===> Peer Type: Not Specified"},
        {{0x10, 0x02}, "===> Peer Type: Not Specified"},  // no peer type at all
        // No value of the enumeration at all: read as the number it is.
        {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "===> Peer Type: Unknown Type 4294967295"},
        {{0x10, 0x02}, "===> Vorna Implementation: Hardware"},
        {{0x10, 0x03}, "===> Vorna Implementation: Unknown Type 3"},
        {described, "===>     Description: vdp"},
        {emptyBranch, "===> Vorna Version: no_branch_name@0.0.0.0 d"},
        {{0x62, 0x00}, "===> Device Name: Not Specified"},  // present but empty
        {osTypes[0], "===> OS Type: Other"},
        {osTypes[1], "===> OS Type: Unknown Type. Refer to OS description."},
        {architectures[0], "===> Processor Architecture: Other"},
        {architectures[1], "===> Processor Architecture: Unknown Type 8"},
        {drivers, "===> Virtual Video Driver Component:"},
        {drivers, "===> Virtual Audio Driver Component: Not Specified"},
        {others, "===> Other Virtual Components[0]:"},
        {others, "===> Other Virtual Components[1]:"},
        {others, "===>     Owner: b"},
        {others, "===> Other Platform Components[0]:"},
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

// 1000 bytes is the largest record read; a length past the buffer reads nothing of it. The
// full record names the device twice (the last one counts, the first is freed before it), so
// its decoding stays in budget.
TEST_F(EndpointAdvert, ReadsRecordsOfUpTo1000Bytes) {
    std::vector<uint8_t> bytes;
    for (const char name : {'a', 'b'}) {
        bytes.insert(bytes.end(), {0x62, 0xEA, 0x03});  // device name, 490 bytes
        bytes.insert(bytes.end(), 490, static_cast<uint8_t>(name));
    }
    for (int i = 0; i < 7; ++i) bytes.insert(bytes.end(), {0x10, 0x02});  // hardware
    ASSERT_EQ(bytes.size(), size_t{QUIL_EA_MAX_BLOB});
    quil_ea_record record = recordOf(bytes);
    quil_ea_data data{};
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&record, &data), 0);
    EXPECT_EQ(data.implementation, QUIL_EA_IMPLEMENTATION_HARDWARE);
    {
        EventLogCapture log(QUIL_EVENT_CAT_PRI);
        EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "L", QUIL_EVENT_CAT_PRI), 0);
        EXPECT_EQ(log.closeAndFind("===> Device Name: " + std::string(490, 'b')).size(), 1u);
    }
    record.length = QUIL_EA_MAX_BLOB + 1;
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&record, &data), -501);
    EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "L", QUIL_EVENT_CAT_PRI), -500);
    // A record that ends in an unfinished varint which the bytes of a length of 1002 (EA 03)
    // would finish: read past its buffer, it would decode.
    bytes.resize(QUIL_EA_MAX_BLOB - 6);
    bytes.insert(bytes.end(), {0x10, 0x02, 0x10, 0x02, 0x78, 0x80});  // memory size 0x80...
    record = recordOf(bytes);
    record.length = QUIL_EA_MAX_BLOB + 2;
    ASSERT_EQ(record.data[QUIL_EA_MAX_BLOB - 1], 0x80);
    EXPECT_EQ(quil_mgmt_vorna_ea_get_data(&record, &data), -501);
    EXPECT_EQ(quil_mgmt_vorna_ea_dump_protobuf_blob(&record, "L", QUIL_EVENT_CAT_PRI), -500);
}

}  // namespace
