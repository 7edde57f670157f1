#include "broker/runtime/host_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/private_namespaces.h"

#include "platform/network_adapters_fake.h"
#include "platform/time_zone_fake.h"

namespace vorna::broker {
namespace {

using platform::FakeNetworkAdapters;
using platform::INetworkAdapters;
using platform::NetworkAdapterInfo;
using platform::ScopedProvider;
using vorna::testing::BrokerLogCapture;

// The MAC address of `ip` as the library finds it among the given adapters.
std::string macAmong(const std::string& ip, INetworkAdapters& adapters) {
    ScopedProvider<INetworkAdapters> installed(adapters);
    return get_local_mac_address(ip);
}

FakeNetworkAdapters adaptersWith(std::vector<NetworkAdapterInfo> list) {
    FakeNetworkAdapters fake;
    fake.adapters = std::move(list);
    return fake;
}

TEST(LocalMacAddress, FormatsTheAdapterHoldingTheAddress) {
    const struct {
        std::vector<uint8_t> hardware;
        const char* expected;
    } cases[] = {
        {{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "02:1a:2b:3c:4d:5e"},
        {{0x0A, 0x0B, 0x0C, 0x0D}, "0a:0b:0c:0d:00:00"},
        {{}, "00:00:00:00:00:00"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "01:02:03:04:05:06:07:08"},
    };
    for (const auto& c : cases) {
        BrokerLogCapture log;
        auto fake = adaptersWith(
            {{"lo", {}, {"127.0.0.1"}}, {"eth0", c.hardware, {"10.0.0.9", "192.168.1.4"}}});
        EXPECT_EQ(macAmong("192.168.1.4", fake), c.expected);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, 2);
        EXPECT_EQ(log.lines()[0].code, 0);
        EXPECT_EQ(log.lines()[0].text, "mac address from adapter: address is " +
                                           std::string(c.expected) +
                                           ", adapter address length is " +
                                           std::to_string(c.hardware.size()) + " bytes");
    }
}

TEST(LocalMacAddress, TakesTheFirstAdapterInSystemOrder) {
    auto fake = adaptersWith(
        {{"a", {1, 1, 1, 1, 1, 1}, {"10.0.0.1"}}, {"b", {2, 2, 2, 2, 2, 2}, {"10.0.0.1"}}});
    EXPECT_EQ(macAmong("10.0.0.1", fake), "01:01:01:01:01:01");
}

TEST(LocalMacAddress, FallsBackWithOneErrorLine) {
    auto nine = adaptersWith({{"ib0", std::vector<uint8_t>(9, 0xAB), {"10.0.0.1"}}});
    auto empty = adaptersWith({{"eth0", {1, 2, 3, 4, 5, 6}, {"10.0.0.1"}}});
    FakeNetworkAdapters failing;
    failing.error = 12;
    const struct {
        const char* ip;
        INetworkAdapters& adapters;
        const char* line;
    } cases[] = {
        {"127.0.0.1", failing,
         "get_local_mac_address() received loopback ip address, returning fallback"},
        {"10.0.0.2", empty, "get_local_mac_address() No adapter with IP 10.0.0.2"},
        {"10.0.0.1", nine, "get_local_mac_address() : adapter AddressLength 9 exceeds max 8"},
        {"10.0.0.1", failing, "get_local_mac_address() GetAdaptersInfo() failed: 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        BrokerLogCapture log;
        EXPECT_EQ(macAmong(c.ip, c.adapters), "00:00:00:00:00:00");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.line);
        EXPECT_EQ(log.lines()[0].level, 1);
        EXPECT_EQ(log.lines()[0].code, -500);
    }
}

TEST(LocalMacAddress, OtherLoopbackFormsAreLookedUp) {
    auto fake = adaptersWith({{"lo", {}, {"127.0.0.2"}}});
    const struct {
        const char* ip;
        const char* line;
    } cases[] = {
        {"127.0.0.2",
         "mac address from adapter: address is 00:00:00:00:00:00, adapter address "
         "length is 0 bytes"},
        {"::1", "get_local_mac_address() No adapter with IP ::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        BrokerLogCapture log;
        EXPECT_EQ(macAmong(c.ip, fake), "00:00:00:00:00:00");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.line);
    }
}

// Runs `body` in a child process inside a fresh network namespace holding an interface with
// MAC 02:11:22:33:44:55, address 10.99.0.1 and the alias vt0:1 with 10.99.0.7; gives the child's
// output, or nullopt when the machine does not allow the namespace or the interface.
std::optional<std::string> inNetworkNamespace(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) {
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string result = "SKIP";
        const char* addInterface =
            "(ip link add vt0 type dummy || ip link add vt0 type veth peer name vt1) >/dev/null "
            "2>&1 && "
            "ip link set vt0 address 02:11:22:33:44:55 && ip addr add 10.99.0.1/24 dev vt0 && "
            "ip addr add 10.99.0.7/24 dev vt0 label vt0:1 && ip link set vt0 up";
        if (vorna::testing::enterPrivateNamespaces(CLONE_NEWNET) &&
            std::system(addInterface) == 0) {
            result = body();
        }
        [[maybe_unused]] const ssize_t written = write(out[1], result.data(), result.size());
        _exit(0);
    }
    close(out[1]);
    std::string result;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (child < 0 || result == "SKIP" || result.empty()) {
        return std::nullopt;
    }
    return result;
}

TEST(LocalMacAddress, FindsARealInterfaceInANetworkNamespace) {
    const auto result = inNetworkNamespace([] {
        return get_local_mac_address("10.99.0.1") + " " + get_local_mac_address("10.99.0.7") + " " +
               get_local_mac_address("10.99.0.2");
    });
    if (!result) {
        GTEST_SKIP() << "cannot create a network namespace with a dummy or veth interface here";
    }
    EXPECT_EQ(*result, "02:11:22:33:44:55 02:11:22:33:44:55 00:00:00:00:00:00");
}

// Python's uuid module reads the fields back: version, variant, time and node.
std::string pythonUuidFields(const std::string& text) {
    const std::string command =
        "python3 -c 'import uuid,sys; u=uuid.UUID(sys.argv[1]); "
        "print(u.version, u.variant == uuid.RFC_4122, u.time, \"%012x\" % u.node, u.clock_seq)' " +
        text;
    return vorna::testing::runCommand(command).output;
}

TEST(Version1Uuid, FieldsReadBackWithPython) {
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string id = get_version1_uuid("02:1a:2b:3c:4d:5e");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-021a2b3c4d5e")))
        << id;

    const std::string fields = pythonUuidFields(id);
    if (fields.empty()) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream in(fields);
    int version = 0;
    std::string rfc4122, node;
    uint64_t time = 0;
    uint32_t clockSequence = 0;
    in >> version >> rfc4122 >> time >> node >> clockSequence;
    EXPECT_EQ(version, 1);
    EXPECT_EQ(rfc4122, "True");
    EXPECT_EQ(node, "021a2b3c4d5e");
    EXPECT_LT(clockSequence, 1u << 14);
    // Whole seconds since 1970 in 100 ns units.
    EXPECT_EQ(time % 10'000'000, 0u);
    const int64_t seconds = static_cast<int64_t>(time / 10'000'000);
    EXPECT_GE(seconds, before.time_since_epoch() / std::chrono::seconds(1));
    EXPECT_LE(seconds, after.time_since_epoch() / std::chrono::seconds(1));
}

TEST(Version1Uuid, VersionAndVariantBitsAlwaysHold) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(get_version1_uuid("02:1a:2b:3c:4d:5e"), shape));
    }
}

TEST(Version1Uuid, MacTextLengthDecides) {
    EXPECT_EQ(get_version1_uuid("00:00:00:00:00:00").substr(24), "000000000000");
    EXPECT_EQ(get_version1_uuid("01:02:03:04:05:06:07:08").substr(24), "010203040506");

    BrokerLogCapture log;
    EXPECT_EQ(get_version1_uuid("00:00:00:00:00:0"), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0].text,
        "get_version1_uuid(): local_mac 00:00:00:00:00:0 is not sufficient (17 chars required)");
    EXPECT_EQ(log.lines()[0].code, -500);
}

TEST(TimeZoneWindows, GivesTheKeyNameOrEmpty) {
    platform::FakeTimeZoneInfo zone;
    ScopedProvider<platform::ITimeZoneInfo> installed(zone);
    zone.keyName = "Tokyo Standard Time";
    EXPECT_EQ(get_timezone_windows(), "Tokyo Standard Time");

    BrokerLogCapture log;
    zone.keyName = "";  // a name the system gave, empty: passed on, not reported
    EXPECT_EQ(get_timezone_windows(), "");
    EXPECT_TRUE(log.lines().empty());
    zone.keyName.reset();
    EXPECT_EQ(get_timezone_windows(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "get_timezone_windows: Invalid timezone.");
    EXPECT_EQ(log.lines()[0].level, 2);
}

TEST(TimeZoneWindows, FollowsTheSystemZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(get_timezone_windows(), "W. Europe Standard Time");
    setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(get_timezone_windows(), "Eastern Standard Time");
    old != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
}

}  // namespace
}  // namespace vorna::broker
