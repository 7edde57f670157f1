#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/transport/sock.h"
#include "platform/network_adapters_fake.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/private_namespaces.h"

namespace {

// Exit codes of the child that builds the namespace.
enum : int { kFound = 0, kNotAllowed = 77, kNoRecord = 10, kWrongMac = 11, kListFailed = 12 };

// One address of the veth's end and the record the listing should make of it.
struct VethAddress {
    const char* address;  // also the host name, so that the host name resolves to it
    const char* added;    // how `ip` gives it to the veth's end
    int32_t family;
    const char* family_name;
    int32_t address_len;
};

// In a network and host-name namespace of its own: a veth pair with a known MAC address
// and an address that the host name resolves to (the host name is that address).
int childListsTheVethAddress(const VethAddress& wanted) {
    if (!vorna::testing::enterPrivateNamespaces(CLONE_NEWNET | CLONE_NEWUTS)) return kNotAllowed;
    const std::string setup =
        std::string(
            "ip link add vorna0 address 02:00:5e:10:20:30 type veth peer name vorna1 "
            ">/dev/null 2>&1 && ") +
        wanted.added + " && ip link set vorna0 up";
    if (std::system(setup.c_str()) != 0) return kNotAllowed;
    const char* host = wanted.address;
    if (sethostname(host, std::strlen(host)) != 0) return kNotAllowed;

    quil_sock_intf records[8];
    uint32_t count = 8;
    quil_sock_hints hints{0, wanted.family, QUIL_SOCK_STREAM, 0};
    if (quil_sock_get_intf_list(&hints, records, &count) != 0) return kListFailed;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(records[i].address_text, host) != 0) continue;
        const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
        bool ok = std::memcmp(records[i].mac, mac, 6) == 0 &&
                  std::strcmp(records[i].family_name, wanted.family_name) == 0 &&
                  std::strcmp(records[i].description, "vorna0") == 0 &&
                  std::strcmp(records[i].host_name, host) == 0 &&
                  records[i].address.family == wanted.family &&
                  records[i].address_len == wanted.address_len;
        return ok ? kFound : kWrongMac;
    }
    return kNoRecord;
}

// The adapter is found by the record's address of either family.
TEST(SocketInterfaces, ListsTheMacAddressOfAVethInANamespace) {
    const VethAddress cases[] = {
        {"10.231.7.1", "ip addr add 10.231.7.1/24 dev vorna0", QUIL_AF_INET, "IPv4", 16},
        {"fd00:5e::1", "ip -6 addr add fd00:5e::1/64 dev vorna0 nodad", QUIL_AF_INET6, "IPv6", 28},
    };
    for (const VethAddress& c : cases) {
        SCOPED_TRACE(c.address);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(childListsTheVethAddress(c));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNotAllowed) {
            GTEST_SKIP()
                << "network namespaces, veth pairs or their addresses are not allowed here";
        }
        EXPECT_EQ(WEXITSTATUS(status), kFound);
    }
}

// In a network and host-name namespace of its own, without a network to ask a name server
// on: a host name that resolves nowhere fails the listing with the resolver's failure in the
// Windows numbering, and leaves no record.
int childListsForAnUnresolvableHostName() {
    if (!vorna::testing::enterPrivateNamespaces(CLONE_NEWNET | CLONE_NEWUTS)) return kNotAllowed;
    const char host[] = "vorna-unresolvable.invalid";
    if (sethostname(host, sizeof host - 1) != 0) return kNotAllowed;
    quil_sock_intf records[2];
    uint32_t count = 2;
    const int32_t rc = quil_sock_get_intf_list(nullptr, records, &count);
    const bool resolver_failure = rc == QUIL_WSAHOST_NOT_FOUND || rc == QUIL_WSATRY_AGAIN ||
                                  rc == QUIL_WSANO_RECOVERY || rc == QUIL_WSANO_DATA;
    if (!resolver_failure) return kListFailed;
    return count == 0 ? kFound : kNoRecord;
}

TEST(SocketInterfaces, AHostNameThatResolvesNowhereFailsTheListing) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(childListsForAnUnresolvableHostName());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNotAllowed) {
        GTEST_SKIP() << "network and host-name namespaces are not allowed here";
    }
    EXPECT_EQ(WEXITSTATUS(status), kFound) << "12: no resolver failure; 10: records left";
}

TEST(SocketInterfaces, CountIsTheCapacityAndNullsAreRefused) {
    quil_sock_intf records[1];
    uint32_t count = 0;
    quil_sock_hints hints{0, QUIL_AF_INET, QUIL_SOCK_STREAM, 0};
    int32_t rc = quil_sock_get_intf_list(&hints, records, &count);
    if (rc == 0) {
        EXPECT_EQ(count, 0u);
    }  // no room: nothing filled
    EXPECT_EQ(quil_sock_get_intf_list(&hints, nullptr, &count), -501);
    EXPECT_EQ(quil_sock_get_intf_list(&hints, records, nullptr), -501);
}

// A point-to-point link (a VPN's tun device) has no link-layer address: its adapter carries
// the host's address with an empty MAC, and the record keeps a MAC of zeros.
TEST(SocketInterfaces, AnAdapterWithoutALinkAddressLeavesTheMacZero) {
    quil_sock_intf records[1];
    uint32_t count = 1;
    quil_sock_hints hints{0, QUIL_AF_INET, QUIL_SOCK_STREAM, 0};
    if (quil_sock_get_intf_list(&hints, records, &count) != 0 || count == 0) {
        GTEST_SKIP() << "the host name resolves to no IPv4 address here";
    }
    vorna::platform::FakeNetworkAdapters adapters;
    adapters.adapters = {{"tun0", {}, {records[0].address_text}}};
    vorna::platform::ScopedProvider<vorna::platform::INetworkAdapters> installed(adapters);
    count = 1;
    ASSERT_EQ(quil_sock_get_intf_list(&hints, records, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(records[0].description, "tun0");
    const uint8_t zeros[6] = {};
    EXPECT_EQ(std::memcmp(records[0].mac, zeros, sizeof zeros), 0);
}

// Hints the resolver refuses are dropped and the host name resolved again without them; an
// adapter list that cannot be read fails the listing.
TEST(SocketInterfaces, RefusedHintsAreRetriedWithoutThemAndAnUnreadableAdapterListFails) {
    quil_sock_intf plain[8];
    uint32_t plain_count = 8;
    if (quil_sock_get_intf_list(nullptr, plain, &plain_count) != 0 || plain_count == 0) {
        GTEST_SKIP() << "the host name resolves to no address here";
    }
    const quil_sock_hints refused{0, 99, QUIL_SOCK_STREAM, 0};  // a family of no address
    struct Case {
        const char* name;
        const quil_sock_hints* hints;
        int adapter_error;
        int32_t result;
        const char* logged;
    } cases[] = {
        {"hints of no family", &refused, 0, 0, "with return code"},
        {"adapters unreadable", nullptr, 5, QUIL_ERR_FAILURE,
         "quil_sock_get_intf_list: GetAdaptersAddresses failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::platform::FakeNetworkAdapters adapters;
        adapters.error = c.adapter_error;
        vorna::platform::ScopedProvider<vorna::platform::INetworkAdapters> installed(adapters);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_COMMON);
        quil_sock_intf records[8];
        uint32_t count = 8;
        EXPECT_EQ(quil_sock_get_intf_list(c.hints, records, &count), c.result);
        EXPECT_EQ(count, plain_count) << "every address resolved without hints is listed";
        const auto lines = log.closeAndFind(c.logged);
        ASSERT_EQ(lines.size(), 1u) << log.allText();
        if (c.result == 0) {
            EXPECT_NE(lines[0].find("sock_getaddrinfo() failed to return addr info for host "),
                      std::string::npos);
            EXPECT_NE(lines[0].find(" service 80 "), std::string::npos);
            EXPECT_NE(lines[0].find("retrying with no hints."), std::string::npos);
        }
    }
}

}  // namespace
