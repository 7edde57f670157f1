// SmartCardAuthenticator over the library's own resource manager and a real pcscd, with the
// vpcd reader driver and a scripted virtual card (testing/fakes/virtual_card.py). The test runs
// its own pcscd in a private mount namespace so that it never meets the system's daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker/runtime/test_log_capture.h"
#include "broker/transport/crypto_test_util.h"
#include "broker/transport/smart_card_authenticator.h"
#include "platform/smart_card.h"

extern char** environ;

namespace vorna::broker {
namespace {

constexpr const char* kReader = "Vorna Test PCD 00 00";
constexpr const char* kEmptyReader = "Vorna Test PCD 00 01";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool portFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// vpcd listens on the given port for slot 0 and the next one for slot 1.
uint16_t twoFreePorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        const uint16_t port = ntohs(address.sin_port);
        if (port < 65535 && portFree(port) && portFree(static_cast<uint16_t>(port + 1)))
            return port;
    }
    return 0;
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class PcscdPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kVpcdDriver))
            GTEST_SKIP() << "vsmartcard-vpcd is not installed";
        if (crypto::test::run("command -v pcscd >/dev/null && command -v unshare >/dev/null") != 0)
            GTEST_SKIP() << "pcscd or unshare is not installed";
        const char* source = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        const uint16_t port = twoFreePorts();
        ASSERT_NE(port, 0);

        std::filesystem::create_directories(dir_.file("conf"));
        std::filesystem::create_directories(dir_.file("run"));
        std::ofstream(dir_.file("conf") / "vpcd")
            << "FRIENDLYNAME \"Vorna Test PCD\"\n"
            << "DEVICENAME /dev/null:0x" << std::hex << port << "\n"
            << "LIBPATH " << kVpcdDriver << "\n"
            << "CHANNELID 0x" << port << "\n";
        // pcscd always serves /run/pcscd; a private mount namespace points that at our folder.
        const std::string script =
            "mkdir -p /run/pcscd && mount --bind '" + dir_.file("run").string() +
            "' /run/pcscd && exec pcscd -f -c '" + dir_.file("conf").string() + "'";
        pcscd_ = spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script},
                       dir_.file("pcscd.log"));
        ASSERT_GT(pcscd_, 0);
        card_ = spawn({"python3", std::string(source) + "/testing/fakes/virtual_card.py",
                       std::to_string(port), "123456", dir_.file("journal").string()},
                      dir_.file("card.log"));
        ASSERT_GT(card_, 0);

        const auto socket = dir_.file("run") / "pcscd.comm";
        setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
        if (!waitForCard(socket)) {
            std::string log;
            crypto::test::run("cat '" + dir_.file("pcscd.log").string() + "'", &log);
            GTEST_SKIP() << "could not start a private pcscd with the virtual card (needs mount "
                            "namespaces):\n"
                         << log;
        }
    }

    void TearDown() override {
        stop(card_);
        stop(pcscd_);
    }

    // pcscd is up and the card sits in slot 0: bounded by generous polling, since a loaded
    // machine may take seconds to start both.
    bool waitForCard(const std::filesystem::path& socket) {
        auto& pcsc = platform::smartCardSubsystem();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pcscd_, nullptr, WNOHANG) == pcscd_) {
                pcscd_ = -1;
                return false;
            }
            if (std::filesystem::exists(socket)) {
                uint64_t context = 0, card = 0;
                uint32_t protocol = 0;
                if (pcsc.establishContext(platform::kScardScopeUser, &context) == 0) {
                    const uint32_t rv = pcsc.connect(context, kReader, 2, 3, &card, &protocol);
                    if (rv == 0) pcsc.disconnect(card, 0);
                    pcsc.releaseContext(context);
                    if (rv == 0) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<std::string> journal() {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file("journal"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    crypto::test::TempDir dir_;
    pid_t pcscd_ = -1;
    pid_t card_ = -1;
    testing::LogCapture log_;
};

TEST_F(PcscdPeer, ConnectsReadsTheAtrAndFindsNoCardEdge) {
    SmartCardAuthenticator card(kReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    // 3B 8A 80 01 "VORNA-CARD" TCK
    EXPECT_EQ(card.atr(), "3B8A8001564F524E412D4341524476");
    EXPECT_FALSE(card.is_connected());
    EXPECT_TRUE(card.certificate().empty());
    EXPECT_TRUE(log_.contains("Smart card: Invalid certificate index 0"));
}

TEST_F(PcscdPeer, RelaysApdusToTheCard) {
    SmartCardAuthenticator card(kReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_EQ(std::string(card.relay_apdu("00A4040000").c_str()), "9000");
    EXPECT_EQ(std::string(card.relay_apdu("00B0000004").c_str()), "DEADBEEF9000");
    EXPECT_EQ(std::string(card.relay_apdu("0020008008313233343536FFFF").c_str()), "9000");
    EXPECT_EQ(std::string(card.relay_apdu("0020008008393939393939FFFF").c_str()), "63C2");
    EXPECT_TRUE(log_.contains("Smart card: APDU contains a pin request with incorrect pin."));
    EXPECT_EQ(journal(),
              (std::vector<std::string>{"00A4040000", "00B0000004", "0020008008313233343536FFFF",
                                        "0020008008393939393939FFFF"}));
}

TEST_F(PcscdPeer, ReaderWithoutACard) {
    SmartCardAuthenticator card(kEmptyReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_FALSE(card.is_connected());
    EXPECT_TRUE(card.certificate().empty());
    EXPECT_TRUE(card.atr().empty());
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].text.rfind("Smart card: Failed to connect with error 0x", 0), 0u)
        << log_.lines()[0].text;
}

}  // namespace
}  // namespace vorna::broker
