#include "core/runtime/mgmt_env.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/runtime/event_log_testing.h"
#include "core/runtime/mgmt_env_internal.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/quil_result.h"

namespace {

using namespace mgmt_env_testing;

// The banner hash's default is the Base64 SHA-256 digest of no bytes at all; computed here
// rather than copied, so a mistyped table text cannot agree with a mistyped expectation.
std::string emptyInputDigestBase64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest("", 0, digest, &size, EVP_sha256(), nullptr), 1);
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

TEST_F(EnvTest, EveryDefaultReadsBackAsItsTableText) {
    start();
    const mgmt_env_lookup_entry* table = mgmt_env_lookup_table();
    ASSERT_EQ(quil_mgmt_env_get_num_vars(), 228);
    for (int32_t i = 1; i <= 228; ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(row.name);
        bool fixed = std::strcmp(row.default_text, "special case: set in init routine") == 0;
        switch (row.type) {
            case MGMT_ENV_TYPE_UINT8:
            case MGMT_ENV_TYPE_UINT16:
            case MGMT_ENV_TYPE_UINT32: {
                uint32_t value = 0;
                ASSERT_EQ(quil_mgmt_env_get_uint_by_name(row.name, &value), 0);
                if (!fixed) {
                    EXPECT_EQ(value, static_cast<uint32_t>(std::stoul(row.default_text)));
                }
                break;
            }
            case MGMT_ENV_TYPE_STRING:
                EXPECT_EQ(text(row.name), row.default_text);
                break;
            case MGMT_ENV_TYPE_ENUM: {
                int32_t value = -1;
                ASSERT_EQ(quil_mgmt_env_get_enum_by_name(row.name, &value), 0);
                EXPECT_EQ(value, 0);
                break;
            }
            case MGMT_ENV_TYPE_ENET_ADDR:
                break;
            default:
                ADD_FAILURE() << "unexpected type " << row.type;
        }
    }
    EXPECT_EQ(u32("vorna.udp_port"), 50002u);
    EXPECT_EQ(u32("vorna.session_retry_timeout"), 120u);
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
    uint8_t mac[6] = {};
    ASSERT_EQ(quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", mac), 0);
    const uint8_t expected[6] = {0x00, 0x0F, 0x01, 0x01, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    uint16_t ntp = 0;
    ASSERT_EQ(quil_mgmt_env_get_uint16_by_name("vorna.ntp_port", &ntp), 0);
    EXPECT_EQ(ntp, 123);
    EXPECT_EQ(text("vorna.banner_hash"), emptyInputDigestBase64());
    EXPECT_EQ(text("vorna.standalone_arbiter_log_path"), "ZAzezu\\VDM\\logs\\");
    EXPECT_EQ(quil_mgmt_env_get_codec_indicator(), 2);
    EXPECT_EQ(quil_mgmt_env_get_decoder_watermark_size(), 5);
}

TEST_F(EnvTest, TableCountsMatchTheDeclaredMix) {
    const mgmt_env_lookup_entry* table = mgmt_env_lookup_table();
    int counts[8] = {};
    int configurable = 0;
    for (int32_t i = 1; i <= 228; ++i) {
        ++counts[table[i].type];
        configurable += table[i].configurable == 2;
    }
    EXPECT_EQ(counts[MGMT_ENV_TYPE_UINT8], 102);
    EXPECT_EQ(counts[MGMT_ENV_TYPE_UINT16], 1);
    EXPECT_EQ(counts[MGMT_ENV_TYPE_UINT32], 66);
    EXPECT_EQ(counts[MGMT_ENV_TYPE_STRING], 48);
    EXPECT_EQ(counts[MGMT_ENV_TYPE_ENUM], 10);
    EXPECT_EQ(counts[MGMT_ENV_TYPE_ENET_ADDR], 1);
    EXPECT_EQ(configurable, 171);
    EXPECT_STREQ(table[0].name, "???");
    EXPECT_STREQ(table[229].name, "end_of_lookup_table_marker");
}

TEST_F(EnvTest, AccessorsAnswerNotInitialisedBeforeStartAndAfterExit) {
    uint32_t value = 0;
    EXPECT_EQ(quil_mgmt_env_get_uint32_by_name("vorna.tcp_port", &value), -503);
    EXPECT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 0, 1), -503);
    EXPECT_EQ(quil_mgmt_env_register_cback([](void*, uint32_t, const uint32_t*) {}, nullptr), -503);
    start();
    EXPECT_EQ(quil_mgmt_env_init(0), -503);
    EXPECT_EQ(quil_mgmt_env_get_uint32_by_name("vorna.tcp_port", &value), 0);
    quil_mgmt_env_exit();
    EXPECT_EQ(quil_mgmt_env_get_uint32_by_name("vorna.tcp_port", &value), -503);
}

TEST_F(EnvTest, LookupsAreExactAndTypesAreChecked) {
    start();
    EXPECT_EQ(quil_mgmt_env_lookup_index_by_name("???"), 0);
    EXPECT_EQ(quil_mgmt_env_lookup_index_by_name("end_of_lookup_table_marker"), -1);
    EXPECT_EQ(quil_mgmt_env_lookup_index_by_name("vorna.Tcp_port"), -1);
    EXPECT_EQ(quil_mgmt_env_lookup_index_by_name("vorna.udp_port"), 10);
    uint8_t byte = 0;
    EXPECT_EQ(quil_mgmt_env_get_uint8_by_name("???", &byte), -501);
    uint32_t value = 0;
    EXPECT_EQ(quil_mgmt_env_get_uint_by_name("vorna.event_enhanced_log_cat", &value), -501);
    EXPECT_EQ(quil_mgmt_env_get_uint32_by_name("vorna.no_such_thing", &value), -501);
    EXPECT_EQ(quil_mgmt_env_set_string_by_name("vorna.tcp_port", 0, "x"), -501);
    // The first and last variables of the table are variables like any other.
    EXPECT_EQ(quil_mgmt_env_lookup_index_by_name("vorna.ozv_client_files_folder"),
              quil_mgmt_env_get_num_vars());
    EXPECT_EQ(quil_mgmt_env_set_string_by_name("vorna.ozv_client_files_folder", 0, "/last"), 0);
    EXPECT_EQ(text("vorna.ozv_client_files_folder"), "/last");
    EXPECT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_ipv4", 0, 0), 0);
    EXPECT_EQ(quil_mgmt_env_get_uint8_by_name("vorna.enable_ipv4", &byte), 0);
    EXPECT_EQ(byte, 0);
    auto all = lines();
    auto has = [&](const std::string& message, int32_t code) {
        for (const auto& line : all)
            if (line.message == message && line.code == code && line.category == "MGMT_ENV")
                return true;
        return false;
    };
    EXPECT_TRUE(has("quil_mgmt_env_get_uint8_by_name: ??? is not a uint8_t!", 0));
    EXPECT_TRUE(
        has("quil_mgmt_env_get_uint_by_name: vorna.event_enhanced_log_cat is not a UINT!", 0));
    EXPECT_TRUE(
        has("quil_mgmt_env_get_uint32_by_name: vorna.no_such_thing not found in env lookup table!",
            -500));
    EXPECT_TRUE(has("quil_mgmt_env_set_string_by_name: vorna.tcp_port is not a string!", -501));
}

// Every typed accessor refuses an absent name and a name of another type with -501 and its
// own line at level 2; the text setter logs -501 with both, the others -500 and 0. A setter
// that passes both checks logs its entry line at level 3.
TEST_F(EnvTest, EveryAccessorNamesItselfWhenItRefuses) {
    start();
    uint8_t u8v = 0;
    uint16_t u16v = 0;
    uint32_t u32v = 0;
    int32_t enumv = 0;
    uint8_t mac[6] = {};
    char textv[16] = {};
    const char* absent = "vorna.absent";
    struct Case {
        const char* function;
        const char* notA;
        std::function<int32_t(const char*)> call;
        const char* otherType;  // a variable of another type
        int32_t absentCode;
        int32_t typeCode;
    };
    const Case cases[] = {
        {"quil_mgmt_env_get_uint8_by_name", "a uint8_t",
         [&](const char* n) { return quil_mgmt_env_get_uint8_by_name(n, &u8v); }, "vorna.tcp_port",
         -500, 0},
        {"quil_mgmt_env_get_uint16_by_name", "a uint16_t",
         [&](const char* n) { return quil_mgmt_env_get_uint16_by_name(n, &u16v); },
         "vorna.tcp_port", -500, 0},
        {"quil_mgmt_env_get_uint32_by_name", "a uint32_t",
         [&](const char* n) { return quil_mgmt_env_get_uint32_by_name(n, &u32v); },
         "vorna.ntp_port", -500, 0},
        {"quil_mgmt_env_get_enum_by_name", "an ENUM",
         [&](const char* n) { return quil_mgmt_env_get_enum_by_name(n, &enumv); }, "vorna.tcp_port",
         -500, 0},
        {"quil_mgmt_env_get_enet_addr_by_name", "an enet_addr",
         [&](const char* n) { return quil_mgmt_env_get_enet_addr_by_name(n, mac); },
         "vorna.tcp_port", -500, 0},
        {"quil_mgmt_env_get_string_by_name", "a string",
         [&](const char* n) { return quil_mgmt_env_get_string_by_name(n, textv, sizeof textv); },
         "vorna.tcp_port", -500, 0},
        {"quil_mgmt_env_get_uint_by_name", "a UINT",
         [&](const char* n) { return quil_mgmt_env_get_uint_by_name(n, &u32v); },
         "vorna.banner_mode", -500, 0},
        {"quil_mgmt_env_set_uint8_by_name", "a uint8_t",
         [](const char* n) { return quil_mgmt_env_set_uint8_by_name(n, 0, 1); }, "vorna.tcp_port",
         -500, 0},
        {"quil_mgmt_env_set_uint16_by_name", "a uint16_t",
         [](const char* n) { return quil_mgmt_env_set_uint16_by_name(n, 0, 1); }, "vorna.tcp_port",
         -500, 0},
        {"quil_mgmt_env_set_uint32_by_name", "a uint32_t",
         [](const char* n) { return quil_mgmt_env_set_uint32_by_name(n, 0, 1); }, "vorna.ntp_port",
         -500, 0},
        {"quil_mgmt_env_set_enum_by_name", "an ENUM",
         [](const char* n) { return quil_mgmt_env_set_enum_by_name(n, 0, 1); }, "vorna.tcp_port",
         -500, 0},
        {"quil_mgmt_env_set_enet_addr_by_name", "an enet_addr",
         [&](const char* n) { return quil_mgmt_env_set_enet_addr_by_name(n, 1, mac); },
         "vorna.tcp_port", -500, 0},
        {"quil_mgmt_env_set_string_by_name", "a string",
         [](const char* n) { return quil_mgmt_env_set_string_by_name(n, 0, "x"); },
         "vorna.tcp_port", -501, -501},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(absent), -501) << c.function;
        EXPECT_EQ(c.call(c.otherType), -501) << c.function;
    }
    const struct {
        const char* text;
        int32_t level;
    } entryLines[] = {
        {"quil_mgmt_env_set_uint8_by_name(vorna.enable_ipv4) called with value: 0", 3},
        {"quil_mgmt_env_set_uint16_by_name(vorna.ntp_port) called with value: 124", 3},
        {"quil_mgmt_env_set_uint32_by_name(vorna.tcp_port) called with value: 4173", 3},
        {"quil_mgmt_env_set_enum_by_name(vorna.banner_mode) called", 3},
        {"quil_mgmt_env_set_enet_addr_by_name(vorna.mac_addr) called", 3},
        {"quil_mgmt_env_set_string_by_name(vorna.ip_address) called", 3},
    };
    EXPECT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_ipv4", 0, 0), 0);
    EXPECT_EQ(quil_mgmt_env_set_uint16_by_name("vorna.ntp_port", 0, 124), 0);
    EXPECT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 0, 4173), 0);
    EXPECT_EQ(quil_mgmt_env_set_enum_by_name("vorna.banner_mode", 0, 1), 0);
    EXPECT_EQ(quil_mgmt_env_set_enet_addr_by_name("vorna.mac_addr", 1, mac), 0);
    EXPECT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 0, "1.2.3.4"), 0);

    const auto all = lines();
    const auto find = [&](const std::string& message) -> const LogLine* {
        for (const auto& line : all)
            if (line.message == message && line.category == "MGMT_ENV") return &line;
        return nullptr;
    };
    for (const Case& c : cases) {
        const std::string absentText =
            std::string(c.function) + ": " + absent + " not found in env lookup table!";
        const std::string typeText =
            std::string(c.function) + ": " + c.otherType + " is not " + c.notA + "!";
        for (const auto& [text, code] :
             {std::pair{absentText, c.absentCode}, std::pair{typeText, c.typeCode}}) {
            const LogLine* line = find(text);
            ASSERT_NE(line, nullptr) << text;
            EXPECT_EQ(line->level, 2) << text;
            EXPECT_EQ(line->code, code) << text;
        }
    }
    for (const auto& entry : entryLines) {
        const LogLine* line = find(entry.text);
        ASSERT_NE(line, nullptr) << entry.text;
        EXPECT_EQ(line->level, entry.level) << entry.text;
    }
}

// A store value for a name the table lacks, or one the stores may not set, is refused with
// -500 and its level-0 line; nothing changes.
TEST_F(EnvTest, StoreValuesTheTableDoesNotAllowAreRefused) {
    start();
    EXPECT_EQ(mgmt_env_set_config_parameter("vorna.absent", 5, ""), -500);
    EXPECT_EQ(mgmt_env_set_config_parameter("vorna.tcp_port", 5, ""), -500);
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
    const auto all = lines();
    const struct {
        const char* text;
    } expected[] = {
        {"cQUIL_MGMT_CFG::set_config_parameter_to_env_mgr - Error parameter vorna.absent not "
         "found, ignoring ..."},
        {"cQUIL_MGMT_CFG::set_config_parameter_to_env_mgr - Error parameter vorna.tcp_port not "
         "configurable, ignoring ..."},
    };
    for (const auto& e : expected) {
        const auto line = std::find_if(all.begin(), all.end(),
                                       [&](const LogLine& l) { return l.message == e.text; });
        ASSERT_NE(line, all.end()) << e.text;
        EXPECT_EQ(line->level, 0) << e.text;
        EXPECT_EQ(line->code, -500) << e.text;
    }
}

TEST_F(EnvTest, StoreValuesAreClampedToTheRowsRange) {
    start();
    struct Case {
        const char* name;
        uint32_t input;
        uint32_t stored;
    } cases[] = {
        {"vorna.minimum_image_quality", 5, 20},
        {"vorna.minimum_image_quality", 250, 100},
        {"vorna.maximum_initial_image_quality", 250, 100},
        {"vorna.mtu_size", 4294967295u, 1500},
        {"vorna.max_link_rate", 2000000, 2000000},  // recorded range, not enforced
        // Above what the variable's width holds: its largest value, never the low bits.
        {"vorna.enable_performance_manager", 256, 255},  // no range
        {"vorna.enable_performance_manager", 298, 255},
        {"vorna.fast_change_decomp_delta", 300, 255},  // range 0..100000
        {"vorna.max_lossy_bpp_per_mb", 4294967295u, 255},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mgmt_env_set_config_parameter(c.name, c.input, ""), 0) << c.name;
        uint32_t value = 0;
        ASSERT_EQ(quil_mgmt_env_get_uint_by_name(c.name, &value), 0);
        EXPECT_EQ(value, c.stored) << c.name;
    }
    EXPECT_EQ(mgmt_env_set_config_parameter("vorna.tcp_port", 1, ""), -500);
    EXPECT_EQ(mgmt_env_set_config_parameter("vorna.nothing", 1, ""), -500);
    const auto all = lines();
    for (const char* text :
         {"Configure parameter vorna.minimum_image_quality value 5 below legal range clamping to "
          "minimum: 20",
          "Configure parameter vorna.minimum_image_quality value 250 above legal range clamping "
          "to maximum: 100",
          "Configure parameter vorna.mtu_size value -1 above legal range clamping to maximum: 1500",
          "Configure parameter vorna.fast_change_decomp_delta value 300 above the range of its "
          "type clamping to maximum: 255"}) {
        const auto line = std::find_if(all.begin(), all.end(),
                                       [&](const LogLine& l) { return l.message == text; });
        ASSERT_NE(line, all.end()) << text;
        EXPECT_EQ(line->level, 0) << text;
        EXPECT_EQ(line->code, -500) << text;
    }
}

TEST_F(EnvTest, TextsKeepAtMost254Characters) {
    start();
    std::string longest(254, 'a');
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.usb_auth_table", 0, longest.c_str()), 0);
    EXPECT_EQ(text("vorna.usb_auth_table"), longest);
    ASSERT_EQ(
        quil_mgmt_env_set_string_by_name("vorna.usb_auth_table", 0, std::string(255, 'b').c_str()),
        0);
    EXPECT_EQ(text("vorna.usb_auth_table"), "");
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.usb_auth_table", 0, "0123456789abc"), 0);
    char small[10];
    ASSERT_EQ(quil_mgmt_env_get_string_by_name("vorna.usb_auth_table", small, sizeof small), 0);
    EXPECT_STREQ(small, "012345678");
    char untouched = 'z';  // a buffer of no bytes gets none
    ASSERT_EQ(quil_mgmt_env_get_string_by_name("vorna.usb_auth_table", &untouched, 0), 0);
    EXPECT_EQ(untouched, 'z');
}

TEST_F(EnvTest, OnlyRealChangesAreLoggedAndNotifiedUnlessTheSlotIsVolatile) {
    start();
    static std::atomic<int> notified{0};
    static std::atomic<uint32_t> lastRow{0};
    notified = 0;
    ASSERT_EQ(quil_mgmt_env_register_cback(
                  [](void*, uint32_t event, const uint32_t* row) {
                      if (event == MGMT_ENV_EVENT_VAR_CHANGED) {
                          lastRow = *row;
                          ++notified;
                      }
                  },
                  nullptr),
              0);
    const char* name = "vorna.device_bandwidth_target";  // asks for notification
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name(name, 0, 7), 0);
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name(name, 0, 7), 0);
    ASSERT_TRUE(eventually([] { return notified == 1; }));
    EXPECT_EQ(lastRow.load(), static_cast<uint32_t>(quil_mgmt_env_lookup_index_by_name(name)));
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name(name, 1, 8), 0);
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name(name, 1, 8), 0);
    ASSERT_TRUE(eventually([] { return notified == 3; }));
    int changes = 0;
    for (const auto& line : lines())
        changes += line.message.rfind("Setting ENV variable[ 22]: vorna.device_bandwidth_target = ",
                                      0) == 0;
    EXPECT_EQ(changes, 3);
}

// A store's value is written volatile when bit 1 of the row's attribute B is set: a volatile
// slot takes a rewrite of the same value as a change, a non-volatile one does not.
TEST_F(EnvTest, StoreWritesAreVolatileAsTheRowsAttributeSays) {
    start();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(mgmt_env_set_config_parameter("vorna.device_bandwidth_target", 9000, ""), 0);
        ASSERT_EQ(mgmt_env_set_config_parameter("vorna.ip_address", 0, "10.0.0.1"), 0);
    }
    auto changesOf = [&](const std::string& name) {
        int changes = 0;
        for (const auto& line : lines()) {
            changes += line.message.rfind("Setting ENV variable[", 0) == 0 &&
                       line.message.find("]: " + name + " = ") != std::string::npos;
        }
        return changes;
    };
    EXPECT_EQ(changesOf("vorna.device_bandwidth_target"), 2);  // attribute B 10
    EXPECT_EQ(changesOf("vorna.ip_address"), 1);               // attribute B 9
}

TEST_F(EnvTest, SeventeenthCallbackIsRefused) {
    start();
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(quil_mgmt_env_register_cback([](void*, uint32_t, const uint32_t*) {}, nullptr),
                  0);
    }
    EXPECT_EQ(quil_mgmt_env_register_cback([](void*, uint32_t, const uint32_t*) {}, nullptr), -505);
}

TEST_F(EnvTest, NullCallbackIsRefusedAndTheManagerThreadGoesOn) {
    start();
    EXPECT_EQ(quil_mgmt_env_register_cback(nullptr, nullptr), QUIL_ERR_INVALID_ARG);
    static std::atomic<uint32_t> events{0};
    events = 0;
    ASSERT_EQ(quil_mgmt_env_register_cback(
                  [](void*, uint32_t event, const uint32_t*) { events |= event; }, nullptr),
              0);
    // The refused entry took no slot: sixteen more fit after the first.
    for (int i = 1; i < 16; ++i) {
        ASSERT_EQ(quil_mgmt_env_register_cback([](void*, uint32_t, const uint32_t*) {}, nullptr),
                  0);
    }
    EXPECT_EQ(quil_mgmt_env_register_cback([](void*, uint32_t, const uint32_t*) {}, nullptr),
              QUIL_ERR_NO_ROOM);
    uint32_t value = 5;
    quil_mgmt_env_notify_env_users(32, &value);
    ASSERT_TRUE(eventually([] { return (events & 32) != 0; }));
    EXPECT_TRUE(logged("quil_mgmt_env_register_cback: a null callback is refused"));
}

TEST_F(EnvTest, ResetAndNotifyReachTheCallbacks) {
    start();
    static std::atomic<uint32_t> events{0};
    static std::atomic<uint32_t> argument{0};
    events = 0;
    ASSERT_EQ(quil_mgmt_env_register_cback(
                  [](void*, uint32_t event, const uint32_t* arg) {
                      // The argument first: the test reads it once it sees the event.
                      if (event == 64) argument = *arg;
                      events |= event;
                  },
                  nullptr),
              0);
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 0, 9), 0);
    quil_mgmt_env_reset();  // drops what is queued behind it, so wait for it first
    ASSERT_TRUE(eventually([] { return (events & MGMT_ENV_EVENT_RESET) != 0; }));
    uint32_t value = 77;
    quil_mgmt_env_notify_env_users(64, &value);
    ASSERT_TRUE(eventually([] { return (events & 64) != 0; }));
    EXPECT_EQ(argument.load(), 77u);
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
    // A reset of the storage restores the defaults as well, under an event of its own.
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 0, 9), 0);
    EXPECT_EQ(events.load() & MGMT_ENV_EVENT_RESET_STORAGE, 0u);
    quil_mgmt_env_reset_storage();
    ASSERT_TRUE(eventually([] { return (events & MGMT_ENV_EVENT_RESET_STORAGE) != 0; }));
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
}

TEST_F(EnvTest, AnExitWhoseManagerThreadOutlivesItsGraceKeepsWhatTheThreadUses) {
    start();
    static std::atomic<bool> entered{false};
    static std::atomic<bool> release{false};
    entered = false;
    release = false;
    ASSERT_EQ(quil_mgmt_env_register_cback(
                  [](void*, uint32_t event, const uint32_t*) {
                      if (event != 32) return;
                      entered = true;
                      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  },
                  nullptr),
              0);
    uint32_t value = 1;
    quil_mgmt_env_notify_env_users(32, &value);
    ASSERT_TRUE(eventually([] { return entered.load(); }));
    quil_rtos_test_set_stop_grace(50);
    quil_mgmt_env_exit();  // the manager thread is still in the callback
    EXPECT_EQ(quil_mgmt_env_init(0), QUIL_ERR_NOT_INIT) << "its thread still runs";
    // This exit must remove the thread, which may not run within 50 ms of its release on a
    // loaded machine: it gets the usual grace.
    quil_rtos_test_set_stop_grace(0);
    release = true;  // the thread now reads the exit message from the kept queue and ends
    quil_mgmt_env_exit();
    // The thread could not be joined: the failure line is the fixed text of the join; what
    // the exit keeps for the thread follows it.
    bool reported = false;
    bool explained = false;
    for (const auto& line : lines()) {
        if (line.message.rfind("Failed to join the fsm thread!", 0) == 0) {
            EXPECT_EQ(line.message, "Failed to join the fsm thread!");
            EXPECT_EQ(line.code, QUIL_ERR_TIMEOUT);
            reported = true;
        }
        explained |= reported && line.message == "Keeping the fsm thread's queue and state";
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(explained);
}

using EnvDeathTest = EnvTest;

// Caller errors stop the process: a reset before the start, a notification before the start or
// with an event the manager does not pass on, and a default copied into too small a buffer.
TEST_F(EnvDeathTest, CallerErrorsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_event_log_set_assert_sleep([](uint32_t) {});  // each stop ends at once
    uint32_t argument = 1;
    EXPECT_DEATH(quil_mgmt_env_reset(), "");
    EXPECT_DEATH(quil_mgmt_env_reset_storage(), "");
    EXPECT_DEATH(quil_mgmt_env_notify_env_users(16, &argument), "");
    start();
    for (uint32_t event : {0u, 1u, 2u, 8u, 256u}) {
        EXPECT_DEATH(quil_mgmt_env_notify_env_users(event, &argument), "") << event;
    }
    uint8_t mac[5];
    uint32_t length = 0;
    const int32_t macRow = quil_mgmt_env_lookup_index_by_name("vorna.mac_addr");
    EXPECT_DEATH((void)mgmt_env_get_compiled_default_by_index(macRow, mac, sizeof mac, &length),
                 "");
    EXPECT_DEATH((void)mgmt_env_get_compiled_default_by_index(macRow, nullptr, 6, &length), "");
    // The events other modules raise are passed on.
    for (uint32_t event : {16u, 32u, 64u, 128u}) quil_mgmt_env_notify_env_users(event, &argument);
    quil_event_log_set_assert_sleep(nullptr);
}

TEST_F(EnvTest, SecretsNeverReachTheLog) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.auto_logon_password", 0, "hunter2"), 0);
    EXPECT_EQ(text("vorna.auto_logon_password"), "hunter2");
    quil_mgmt_env_log_var_list();
    bool maskedSet = false;
    bool maskedList = false;
    for (const auto& line : lines()) {
        EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
        maskedSet |=
            line.message == "Setting ENV variable[191]: vorna.auto_logon_password = ********";
        maskedList |=
            line.message.find("vorna.auto_logon_password = ********") != std::string::npos &&
            line.message.rfind("ENV variable[191]:  ", 0) == 0;
    }
    EXPECT_TRUE(maskedSet);
    EXPECT_TRUE(maskedList);
    EXPECT_FALSE(
        mgmt_env_is_secret_index(quil_mgmt_env_lookup_index_by_name("vorna.auto_logon_username")));
}

// The text form a log line shows: a language by its name, "???" past the last one, and a text
// cut at 48 characters.
TEST_F(EnvTest, TextFormNamesLanguagesAndCutsTextsAt48Characters) {
    start();
    const int32_t language = quil_mgmt_env_lookup_index_by_name("vorna.language");
    const int32_t table = quil_mgmt_env_lookup_index_by_name("vorna.usb_auth_table");
    struct Case {
        int32_t value;
        const char* shown;
    } cases[] = {{0, "ENGLISH"}, {10, "GREEK"}, {11, "???"}, {-1, "???"}};
    char shown[MGMT_ENV_TEXT_SIZE];
    for (const auto& c : cases) {
        ASSERT_EQ(quil_mgmt_env_set_enum_by_name("vorna.language", 0, c.value), 0);
        mgmt_env_var_to_text(language, shown);
        EXPECT_STREQ(shown, c.shown) << c.value;
    }
    const std::string longText = std::string(48, 'k') + "cut";
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.usb_auth_table", 0, longText.c_str()), 0);
    mgmt_env_var_to_text(table, shown);
    EXPECT_EQ(std::string(shown), std::string(48, 'k'));
}

// Numbers of 8 and 16 bits read unsigned; 32-bit numbers and enumerations read signed, so the
// largest 32-bit number reads -1; a MAC address reads as six hex pairs.
TEST_F(EnvTest, TextFormOfEachType) {
    start();
    const uint8_t mac[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xF0};
    const struct {
        const char* name;
        std::function<int32_t()> set;  // empty: the value as it stands
        const char* shown;
    } cases[] = {
        {"???", {}, "[Undefined - error?]"},
        {"vorna.maximum_frame_rate",
         [] { return quil_mgmt_env_set_uint8_by_name("vorna.maximum_frame_rate", 0, 255); }, "255"},
        {"vorna.ntp_port",
         [] { return quil_mgmt_env_set_uint16_by_name("vorna.ntp_port", 0, 65535); }, "65535"},
        {"vorna.max_link_rate",
         [] { return quil_mgmt_env_set_uint32_by_name("vorna.max_link_rate", 0, 4294967295u); },
         "-1"},
        {"vorna.tcp_port", {}, "4172"},
        {"vorna.banner_mode",
         [] { return quil_mgmt_env_set_enum_by_name("vorna.banner_mode", 0, -7); }, "-7"},
        {"vorna.mac_addr", {}, "00-0F-01-01-01-00"},
        {"vorna.mac_addr", [&] { return quil_mgmt_env_set_mac_addr(1, mac); }, "0A-0B-0C-0D-0E-F0"},
        {"vorna.subnet_mask", {}, "255.255.255.0"},
    };
    for (const auto& c : cases) {
        if (c.set) {
            ASSERT_EQ(c.set(), 0) << c.name;
        }
        char shown[MGMT_ENV_TEXT_SIZE];
        mgmt_env_var_to_text(quil_mgmt_env_lookup_index_by_name(c.name), shown);
        EXPECT_STREQ(shown, c.shown) << c.name;
    }
}

TEST_F(EnvTest, VariableListShowsEveryVariable) {
    start();
    std::string file = dir_ + "/list.txt";
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    quil_mgmt_env_log_var_list_to_file(out);
    std::fclose(out);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Environment Variables[228]:");
    int count = 0;
    bool english = false;
    while (std::getline(in, line)) {
        ++count;
        english |=
            line == "ENV variable[ 13]:  " + std::string(36, ' ') + "vorna.language = ENGLISH";
    }
    EXPECT_EQ(count, 228);
    EXPECT_TRUE(english);
}

TEST_F(EnvTest, DefaultRestoreLogsAndWrites) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.maximum_frame_rate", 0, 30), 0);
    ASSERT_EQ(quil_mgmt_env_set_default_by_name("vorna.maximum_frame_rate", 0), 0);
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 60);
    EXPECT_EQ(quil_mgmt_env_set_default_by_name("vorna.none", 0), -501);
    // The table's placeholder row is found by its name but has no type to restore.
    EXPECT_EQ(quil_mgmt_env_set_default_by_name("???", 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_env_set_mac_addr(0, nullptr), -501);
    uint8_t image[6];
    uint32_t length = 0;
    ASSERT_EQ(mgmt_env_get_compiled_default_by_index(3, image, sizeof image, &length), 0);
    EXPECT_EQ(length, 6u);
    char textDefault[256];
    ASSERT_EQ(mgmt_env_get_compiled_default_by_index(4, textDefault, sizeof textDefault, &length),
              0);
    EXPECT_EQ(length, 8u);  // "0.0.0.0" and its zero
    const auto all = lines();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LogLine& l) {
        return l.message == "cQUIL_MGMT_CFG: setting parameter vorna.maximum_frame_rate = 60";
    }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LogLine& l) {
        return l.message == "set_var_to_default_legacy: ??? is an unknown entry type!" &&
               l.level == QUIL_EVENT_LEVEL_INFO;
    }));
}

// A default comes back through the setter of its own type, by name or by row, and is logged
// in that type's form.
TEST_F(EnvTest, EveryTypeRestoresItsCompiledDefault) {
    start();
    const uint8_t otherMac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(quil_mgmt_env_set_uint16_by_name("vorna.ntp_port", 0, 999), 0);
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 0, 9), 0);
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 0, "10.1.2.3"), 0);
    ASSERT_EQ(quil_mgmt_env_set_enum_by_name("vorna.banner_mode", 0, 2), 0);
    ASSERT_EQ(quil_mgmt_env_set_mac_addr(1, otherMac), 0);

    const struct {
        const char* name;
        bool byRow;
        const char* logLine;
    } cases[] = {
        {"vorna.ntp_port", false, "cQUIL_MGMT_CFG: setting parameter vorna.ntp_port = 123"},
        {"vorna.tcp_port", true, "cQUIL_MGMT_CFG: setting parameter vorna.tcp_port = 4172"},
        {"vorna.ip_address", false,
         "cQUIL_MGMT_CFG: setting parameter vorna.ip_address =  \"0.0.0.0\""},
        {"vorna.banner_mode", true, "cQUIL_MGMT_CFG: setting parameter vorna.banner_mode =  0"},
        {"vorna.mac_addr", false,
         "cQUIL_MGMT_CFG: setting parameter vorna.mac_addr = 00-0F-01-01-01-00"},
    };
    for (const auto& c : cases) {
        const int32_t row = quil_mgmt_env_lookup_index_by_name(c.name);
        EXPECT_EQ(c.byRow ? mgmt_env_set_var_to_default_by_index(1, row)
                          : quil_mgmt_env_set_default_by_name(c.name, 1),
                  0)
            << c.name;
    }
    uint16_t port = 0;
    EXPECT_EQ(quil_mgmt_env_get_uint16_by_name("vorna.ntp_port", &port), 0);
    EXPECT_EQ(port, 123);
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
    EXPECT_EQ(text("vorna.ip_address"), "0.0.0.0");
    int32_t mode = -1;
    EXPECT_EQ(quil_mgmt_env_get_enum_by_name("vorna.banner_mode", &mode), 0);
    EXPECT_EQ(mode, 0);
    uint8_t mac[6] = {};
    EXPECT_EQ(quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", mac), 0);
    const uint8_t defaultMac[6] = {0x00, 0x0F, 0x01, 0x01, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(mac, defaultMac, sizeof mac), 0);

    EXPECT_EQ(mgmt_env_set_var_to_default_by_index(0, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(mgmt_env_set_var_to_default_by_index(0, quil_mgmt_env_get_num_vars() + 1),
              QUIL_ERR_INVALID_ARG);
    const auto all = lines();
    for (const auto& c : cases) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const LogLine& l) {
            return l.message == c.logLine;
        })) << c.logLine;
    }
}

}  // namespace
