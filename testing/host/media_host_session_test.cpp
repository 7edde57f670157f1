// The client's data manager and FCC manager against the test host's media side
// (media_host.py) over loopback UDP, on the real clock: the connection opens on the host's
// INVITE_OK, an APDU goes out on FCC and comes back echoed, and the client's reset ends in
// the host's BYE_OK. The host checks every transport header word it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_api.h"
#include "core/transport/data_manager_settings_testing.h"
#include "core/transport/mgmt_fcc.h"
#include "core/transport/scp.h"
#include "core/transport/sock.h"
#include "core/transport/vtimer.h"
#include "testing/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using vorna::testing::ChildProcess;

constexpr quil_desc_config kSessionPools{60, 4096, 1600, 4096};
constexpr uint32_t kSessionHostSalt = 0x01020304;
constexpr uint32_t kSessionHostSpi = 0x4000;
constexpr uint8_t kSessionHostPriority = 2;

std::string sessionHex(const uint8_t* bytes, size_t length) {
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[bytes[i] >> 4];
        hex += "0123456789abcdef"[bytes[i] & 15];
    }
    return hex;
}

// What the data manager and the FCC user reported, waited for on the real clock.
class SessionEvents {
public:
    void add(uint32_t event, std::optional<uint32_t> cause = std::nullopt) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        if (cause) causes_.push_back(*cause);
        changed_.notify_all();
    }
    std::vector<uint32_t> causes() {
        std::lock_guard lock(mutex_);
        return causes_;
    }
    bool saw(uint32_t event) {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    bool waitFor(uint32_t event, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (uint32_t seen : events_) {
                if (seen == event) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> events_;
    std::vector<uint32_t> causes_;
};

class HostMediaSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_desc_init(&kSessionPools), QUIL_OK);
        ASSERT_EQ(quil_sock_init(), QUIL_OK);
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
        ASSERT_EQ(quil_scp_init(), QUIL_OK);
        settings_.emplace(&vsdp_);
        ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
        ASSERT_EQ(quil_mgmt_fcc_init(), QUIL_OK);
    }
    void TearDown() override {
        quil_mgmt_fcc_exit();
        quil_mgmt_vorna_data_exit();
        settings_.reset();
        quil_scp_exit();
        quil_vtimer_exit();
        quil_sock_exit();
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    }

    // Starts the host with the client's offered key, salt and SPI, and fills the negotiated
    // and peer contexts as the host's answer would.
    void startHost(const std::vector<std::string>& extra = {}) {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        const quil_vsdp_cipher& offered = vsdp_.local.aes256;
        std::vector<uint8_t> hostKey(32);
        for (size_t i = 0; i < hostKey.size(); ++i) hostKey[i] = static_cast<uint8_t>(0x90 + i);
        std::vector<std::string> argv{
            "/usr/bin/python3",   std::string(root) + "/testing/host/media_host.py",
            "--offer-key",        sessionHex(offered.key, 32),
            "--offer-salt",       std::to_string(offered.salt),
            "--offer-spi",        std::to_string(offered.spi),
            "--answer-key",       sessionHex(hostKey.data(), 32),
            "--answer-salt",      std::to_string(kSessionHostSalt),
            "--answer-spi",       std::to_string(kSessionHostSpi),
            "--answer-priority",  std::to_string(kSessionHostPriority),
            "--ping-interval-ms", "100"};
        host_.emplace(withExtra(std::move(argv), extra));
        const auto port = host_->waitForLine("media port ", 30s);
        ASSERT_TRUE(port) << "the media host did not start";
        ASSERT_TRUE(host_->waitForLine("media ready", 30s));
        quil_interop_ctxt& n = vsdp_.negotiated;
        n.encodings_present = n.data_1 = n.data_2_supported = n.data_2_enabled = 1;
        n.encapsulations_present = n.encap_udp = 1;
        n.mtu_present = 1;
        n.mtu = 1200;
        n.encryption_present = n.aes256.enabled = 1;
        n.transport_header_present = n.transport_header = 1;
        n.priority_present = 1;
        n.priority = kSessionHostPriority;
        n.selective_ack_present = n.selective_ack = 1;
        vsdp_.peer.aes256.enabled = 1;
        std::copy(hostKey.begin(), hostKey.end(), vsdp_.peer.aes256.key);
        vsdp_.peer.aes256.salt = kSessionHostSalt;
        vsdp_.peer.aes256.spi = kSessionHostSpi;
        vsdp_.peer.udp_port_present = 1;
        vsdp_.peer.udp_port = static_cast<uint16_t>(std::stoi(port->substr(11)));
    }

    static std::vector<std::string> withExtra(std::vector<std::string> argv,
                                              const std::vector<std::string>& extra) {
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    static void onSession(void* self, uint32_t event, const void* data) {
        std::optional<uint32_t> cause;
        if (event == VORNA_SESSION_CLOSED && data != nullptr) {
            cause = *static_cast<const uint32_t*>(data);
        }
        static_cast<HostMediaSession*>(self)->session_.add(event, cause);
    }

    // Opens the connection and FCC user 0 with the host.
    void openWithFcc() {
        ASSERT_EQ(quil_mgmt_vorna_data_open(&HostMediaSession::onSession, this), QUIL_OK);
        ASSERT_TRUE(session_.waitFor(VORNA_SESSION_OPEN)) << "INVITE_OK opened the connection";
        ASSERT_EQ(quil_mgmt_vorna_data_activate(), QUIL_OK);
        ASSERT_TRUE(session_.waitFor(VORNA_SESSION_ACTIVE));
        ASSERT_EQ(quil_mgmt_fcc_sess_connect(0, &HostMediaSession::onFcc, this), QUIL_OK);
        ASSERT_TRUE(host_->waitForLine("scp fcc user 0 open", 20s));
        ASSERT_TRUE(fcc_.waitFor(QUIL_MGMT_FCC_EVENT_OPEN));
    }
    static void onFcc(void* self, uint32_t event, uint32_t) {
        static_cast<HostMediaSession*>(self)->fcc_.add(event);
    }

    quil_vsdp_session vsdp_{};
    std::optional<vorna::testing::DataManagerTestSettings> settings_;
    std::optional<ChildProcess> host_;
    SessionEvents session_;
    SessionEvents fcc_;
};

TEST_F(HostMediaSession, OpensExchangesAnFccApduAndClosesWithTheHost) {
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    startHost();
    openWithFcc();
    ASSERT_TRUE(host_->waitForLine("media pong received", 20s)) << "the client answers PINGs";
    std::vector<uint8_t> apdu(2500);
    for (size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<uint8_t>(i * 7);
    uint32_t sent = 0;
    ASSERT_EQ(quil_mgmt_fcc_send(0, apdu.data(), static_cast<uint32_t>(apdu.size()), &sent),
              QUIL_OK);
    ASSERT_TRUE(
        host_->waitForLine("scp fcc user 0 apdu " + sessionHex(apdu.data(), apdu.size()), 20s))
        << "three segments reassembled by the host";
    ASSERT_TRUE(fcc_.waitFor(QUIL_MGMT_FCC_EVENT_APDU)) << "the host's echo";
    std::vector<uint8_t> echoed(4000);
    uint32_t length = 0;
    uint32_t more = 0;
    ASSERT_EQ(
        quil_mgmt_fcc_recv(0, echoed.data(), static_cast<uint32_t>(echoed.size()), &length, &more),
        QUIL_OK);
    echoed.resize(length);
    EXPECT_EQ(echoed, apdu);

    ASSERT_EQ(quil_mgmt_vorna_data_reset(1030), QUIL_OK);
    ASSERT_TRUE(host_->waitForLine("bye received 1030", 20s));
    ASSERT_TRUE(session_.waitFor(VORNA_SESSION_CLOSED)) << "the host's BYE_OK closed it";
    host_->stop();
    const std::string said = host_->output();
    EXPECT_EQ(said.find("media thdr"), std::string::npos) << said;
    EXPECT_EQ(said.find("media dropped"), std::string::npos) << said;
}

// A newer host sends application packets of types this client does not know, between and
// beyond the known ones and one that holds a known type's bit: each is passed over, and the
// session goes on and ends as before.
TEST_F(HostMediaSession, ANewerHostsApplicationPacketsOfUnknownTypesArePassedOver) {
    const std::vector<uint8_t> tag(32, 0x6B);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    // Each packet follows the one before; the last goes out before the FCC APDU comes back.
    startHost({"--on", "scp fcc user 0 open=app 1 0", "--on", "command app 1 =app 128 5", "--on",
               "command app 128 =app 65536 9", "--on", "command app 65536 =app 0x80000000 1",
               "--on", "command app 0x80000000 =app 17 0"});
    openWithFcc();
    ASSERT_TRUE(host_->waitForLine("command app 17 0", 20s));
    const std::vector<uint8_t> apdu = {9, 8, 7};
    uint32_t sent = 0;
    ASSERT_EQ(quil_mgmt_fcc_send(0, apdu.data(), static_cast<uint32_t>(apdu.size()), &sent),
              QUIL_OK);
    ASSERT_TRUE(fcc_.waitFor(QUIL_MGMT_FCC_EVENT_APDU)) << "the host's echo";
    ASSERT_EQ(quil_mgmt_vorna_data_reset(1030), QUIL_OK);
    ASSERT_TRUE(host_->waitForLine("bye received 1030", 20s));
    ASSERT_TRUE(session_.waitFor(VORNA_SESSION_CLOSED)) << "the host's BYE_OK closed it";
    EXPECT_FALSE(session_.saw(VORNA_SESSION_LOST));
    EXPECT_FALSE(session_.saw(VORNA_SESSION_RESET));
    EXPECT_FALSE(session_.saw(VORNA_SESSION_SLEEP)) << "17 is not the sleep notification, 16";
    host_->stop();
    EXPECT_EQ(host_->output().find("error"), std::string::npos) << host_->output();
}

// The host loses its first INVITE_OK and the client's first FCC data packet, then ends the
// session itself: the client's INVITE and FCC retransmissions carry it through, and its
// BYE_OKs close the connection with the host's cause.
TEST_F(HostMediaSession, RetransmissionsOutlastLossesAndTheHostsByeCarriesItsCause) {
    const std::vector<uint8_t> tag(32, 0x3C);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    startHost({"--drop", "1", "--on", "scp fcc user 0 open=drop-in 1 8", "--on",
               "scp fcc user 0 apdu=bye 77"});
    openWithFcc();
    const std::vector<uint8_t> apdu = {1, 2, 3, 4, 5};
    uint32_t sent = 0;
    ASSERT_EQ(quil_mgmt_fcc_send(0, apdu.data(), static_cast<uint32_t>(apdu.size()), &sent),
              QUIL_OK);
    ASSERT_TRUE(host_->waitForLine("media knob drop-in 8", 20s));
    ASSERT_TRUE(host_->waitForLine("scp fcc user 0 apdu 0102030405", 20s))
        << "the client sent the lost packet again";
    ASSERT_TRUE(session_.waitFor(VORNA_SESSION_CLOSED)) << "the host's BYE";
    EXPECT_EQ(session_.causes(), std::vector<uint32_t>{77});
    ASSERT_TRUE(host_->waitForLine("bye_ok received", 20s));
    host_->stop();
    const std::string said = host_->output();
    EXPECT_NE(said.find("media knob drop "), std::string::npos) << "an INVITE_OK was lost";
    EXPECT_EQ(said.find("media thdr"), std::string::npos) << said;
}

}  // namespace
