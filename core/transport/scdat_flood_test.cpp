// The secure data manager against a host that sends signalling frames without pause while the
// user's callback does not return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/scdat.h"
#include "core/transport/scnet.h"
#include "core/transport/signalling_test_support.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/tls_peer.h"

namespace scdat_flood {
namespace {

using namespace std::chrono_literals;
using vorna::testing::EventLogCapture;
using vorna::testing::eventually;
using vorna::transport::testing::apduFrame;
using vorna::transport::testing::fx;

const uint8_t kSessionId[8] = {'s', 'e', 's', 's', 'i', 'o', 'n', '4'};
const uint8_t kNoHash[32] = {};

// A frame whose 12 APDU bytes carry its number, so that order and wholeness can be checked.
std::string numberedFrame(uint32_t number) {
    std::string frame = apduFrame(12);
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<char>(number >> (24 - 8 * i));
    return frame;
}

uint32_t numberOf(const char* apdu) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number = (number << 8) | static_cast<uint8_t>(apdu[i]);
    return number;
}

constexpr uint32_t kAnswer = 0xFFFFFFFFu;  // the number of the host's answer to a request

struct Event {
    uint32_t event;
};

class ScdatFlood : public vorna::transport::testing::SignallingTest<Event> {
protected:
    void SetUp() override {
        SignallingTest::SetUp();
        ASSERT_EQ(quil_mgmt_schan_init(), 0);
        ASSERT_EQ(quil_mgmt_schan_register(&ScdatFlood::terminated, this), 0);
    }
    void TearDown() override {
        release();
        quil_mgmt_schan_exit();
        scnet_register_terminate_cback(nullptr, nullptr);
        SignallingTest::TearDown();
    }

    int32_t open(uint16_t port, scdat_handle* handle) {
        return quil_mgmt_schan_client_open("localhost", "127.0.0.1", port, kSessionId, kNoHash,
                                           nullptr, 0, fx().ozvCertFile.c_str(),
                                           fx().ozvKeyFile.c_str(), 1, &ScdatFlood::onEvent, this,
                                           handle);
    }

    static void onEvent(void* context, uint32_t event, const schan_event_record* record) {
        auto* self = static_cast<ScdatFlood*>(context);
        self->record({event});
        self->gate_.pass(event);
        if (event == SCHAN_EVENT_RX_DATA && self->readInCallback_.load()) {
            self->readAll(record->handle);
        }
    }
    // A user that takes every unit in the callback that announces it, keeping their numbers.
    void readAll(scdat_handle handle) {
        char unit[64];
        uint32_t length = 0, remaining = 0, more = 0;
        while (quil_mgmt_schan_receive(handle, unit, sizeof unit, &length, &remaining, &more) ==
               0) {
            EXPECT_EQ(length, 12u);
            std::lock_guard lock(mutex_);
            numbers_.push_back(numberOf(unit));
        }
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return !numbers_.empty() && numbers_.back() == kAnswer;
    }
    // The manager thread stays in the callback for `event` until release().
    void holdAt(uint32_t event) { gate_.holdAt(event); }
    bool held() { return gate_.held(); }
    void release() { gate_.release(); }
    static int32_t terminated(void*, int32_t) { return 0; }

    vorna::transport::testing::CallbackGate gate_;
    std::atomic<bool> readInCallback_{false};
    std::vector<uint32_t> numbers_;  // guarded by mutex_
};

// The queue bounds what waits for a user whose callback does not return: units beyond it are
// refused and their buffers returned, and the connection stays open. Once the user is back the
// units come out in the order sent, an answer after the flood gets through and a reset ends
// the connection.
TEST_F(ScdatFlood, AHeldUserFindsTheConnectionOpenAndALaterAnswerGetsThrough) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    std::atomic<bool> flooding{true};
    vorna::testing::TlsPeer::Options options;
    options.identity =
        vorna::testing::TlsIdentity::fromFiles(fx().otherHostCert, fx().otherHostKey);
    // Numbered frames, 512 to a write (the socket layer takes a TLS record a pass), without
    // pause until told to stop; then the answer's number for every request the client sends.
    vorna::testing::TlsPeer host(options, [&](vorna::testing::TlsConnection& connection) {
        uint32_t next = 0;
        while (flooding.load() && !connection.stopping()) {
            std::string burst;
            for (uint32_t i = 0; i < 512; ++i) burst += numberedFrame(next++);
            if (!connection.write(burst)) return;
        }
        char request[256];
        while (connection.read(request, sizeof request) > 0) {
            if (!connection.write(numberedFrame(kAnswer))) return;
        }
    });

    holdAt(SCHAN_EVENT_RX_DATA);
    readInCallback_ = true;
    scdat_handle handle = nullptr;
    ASSERT_EQ(open(host.port(), &handle), 0);
    ASSERT_TRUE(held());
    ASSERT_TRUE(eventually([&] { return log.texts("message queue full").size() > 100; }, 30s));
    log.close();  // the log of every refused unit would slow the manager down
    release();
    flooding = false;

    // A request goes out until an answer comes back: one may find the queue still full.
    const char ping[12] = {'s', 's', 'i', 'g', 'p', 'i', 'n', 'g', 0, 0, 0, 0};
    EXPECT_TRUE(eventually(
        [&] {
            if (answered()) return true;
            (void)quil_mgmt_schan_send(handle, ping, sizeof ping);
            return false;
        },
        60s, 10ms))
        << "no answer after the flood";
    {
        std::lock_guard lock(mutex_);
        ASSERT_GT(numbers_.size(), 1u);
        for (size_t i = 1; i < numbers_.size() && numbers_[i] != kAnswer; ++i) {
            ASSERT_GT(numbers_[i], numbers_[i - 1]) << "a unit out of order at " << i;
        }
    }
    EXPECT_EQ(eventCount(SCHAN_EVENT_LOST), 0u);
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    EXPECT_TRUE(waitEvent(SCHAN_EVENT_RESET));
}

}  // namespace
}  // namespace scdat_flood
