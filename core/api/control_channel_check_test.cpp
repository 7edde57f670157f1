// The control channel check over the real FCC manager, whose packets reach an SCP server
// playing the host on the free slot: it opens the slot the client invites on and echoes each
// APDU it receives there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"
#include "core/transport/mgmt_fcc.h"
#include "core/transport/scp_manager_testing.h"
#include "core/transport/scp_mgmt_testing.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

using vorna::testing::eventually;
using vorna::testing::MgmtPeer;

namespace {

constexpr uint32_t kFreeSlot = 5;
constexpr uint32_t kLongEnoughMs = 10000;  // real time: the check's deadline is the wall clock's

class ControlChannelCheckOverFcc : public vorna::testing::MgmtLinkFixture {
protected:
    void SetUp() override {
        MgmtLinkFixture::SetUp();
        ASSERT_EQ(quil_mgmt_fcc_init(), QUIL_OK);
        peer_ = std::make_unique<MgmtPeer>(host_.get(), QUIL_MGMT_FCC_MEDIA_CHANNEL);
    }
    void TearDown() override {
        scp_mgmt_test_set_hooks(nullptr, nullptr, nullptr);
        stopPump();
        quil_mgmt_fcc_exit();
        MgmtLinkFixture::TearDown();
    }

    quil_scp_state hostState() {
        quil_scp_state state = QUIL_SCP_STATE_READY;
        EXPECT_EQ(quil_scp_chan_state(peer_->scp, kFreeSlot, &state), QUIL_OK);
        return state;
    }

    // The host's work after each round of the pump.
    void hostAnswers() {
        if (answering_.load() && hostState() == QUIL_SCP_STATE_CONNECT_PENDING) {
            EXPECT_EQ(peer_->open(kFreeSlot), QUIL_OK);
        }
        const auto apdus = peer_->apdus();
        for (; echoing_.load() && echoed_ < apdus.size(); ++echoed_) {
            uint32_t sent = 0;
            EXPECT_EQ(quil_scp_data_send(peer_->scp, kFreeSlot, apdus[echoed_].data(),
                                         static_cast<uint32_t>(apdus[echoed_].size()), &sent),
                      QUIL_OK);
        }
    }
    void startAnsweringHost() {
        answering_ = true;
        startPump([this] { hostAnswers(); });
    }

    // One check of `apdu`; its result, and the reply in `reply`.
    int32_t check(const std::vector<uint8_t>& apdu, uint32_t timeoutMs,
                  std::vector<uint8_t>& reply) {
        reply.assign(64, 0);
        uint32_t length = 0;
        const int32_t result = vorna_client_control_channel_check(
            apdu.data(), static_cast<uint32_t>(apdu.size()), reply.data(), 64, &length, timeoutMs);
        reply.resize(length);
        return result;
    }

    std::atomic<bool> answering_{false};
    std::atomic<bool> echoing_{true};  // the host answers each APDU it gets
    size_t echoed_ = 0;                // the pump's
};

TEST_F(ControlChannelCheckOverFcc, CarriesTheApduThereAndBackOnTheFreeSlot) {
    startAnsweringHost();
    const std::vector<uint8_t> apdu{7, 8, 9};
    std::vector<uint8_t> reply;
    ASSERT_EQ(check(apdu, kLongEnoughMs, reply), QUIL_OK);
    EXPECT_EQ(reply, apdu);
}

// The largest APDU the channel takes is checked like any other.
TEST_F(ControlChannelCheckOverFcc, AnApduOfTheLargestSizeIsCarriedThereAndBack) {
    startAnsweringHost();
    std::vector<uint8_t> apdu(QUIL_MGMT_FCC_MAX_APDU);
    for (size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> reply(apdu.size());
    uint32_t length = 0;
    ASSERT_EQ(vorna_client_control_channel_check(apdu.data(), static_cast<uint32_t>(apdu.size()),
                                                 reply.data(), static_cast<uint32_t>(reply.size()),
                                                 &length, kLongEnoughMs),
              QUIL_OK);
    EXPECT_EQ(length, apdu.size());
    EXPECT_EQ(reply, apdu);
}

// An answer longer than the reply buffer is reported as not fitting, with the part that did.
TEST_F(ControlChannelCheckOverFcc, AnAnswerLongerThanTheReplyBufferDoesNotFit) {
    startAnsweringHost();
    const std::vector<uint8_t> apdu{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t reply[4] = {};
    uint32_t length = 0;
    EXPECT_EQ(vorna_client_control_channel_check(apdu.data(), static_cast<uint32_t>(apdu.size()),
                                                 reply, sizeof reply, &length, kLongEnoughMs),
              QUIL_ERR_NO_ROOM);
    EXPECT_EQ(length, sizeof reply);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + sizeof reply),
              (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A host that takes the slot but never answers the APDU: the check ends at its deadline with
// no reply.
TEST_F(ControlChannelCheckOverFcc, AnApduTheHostNeverAnswersEndsAtTheDeadlineWithNoReply) {
    echoing_ = false;
    startAnsweringHost();
    const std::vector<uint8_t> apdu{4, 3, 2, 1};
    std::vector<uint8_t> reply;
    EXPECT_EQ(check(apdu, 1000, reply), QUIL_ERR_TIMEOUT);
    EXPECT_TRUE(reply.empty());
}

// An earlier check whose open timed out left the slot's reset pending; the host's late OK
// ends it, and the slot reports that reset while the next check is connecting. That report
// is the earlier connect's, not an end of the next check's open.
class LateResetOfAnEarlierCheck : public ControlChannelCheckOverFcc {
protected:
    // Runs as the next check enters the manager to connect, before the slot is touched.
    static void deliverTheLateReset(void* context) {
        auto* self = static_cast<LateResetOfAnEarlierCheck*>(context);
        if (std::this_thread::get_id() != self->checker_ || !self->armed_.exchange(false)) return;
        self->answering_ = true;  // the host answers the earlier invitation at last
        EXPECT_TRUE(eventually([&] {
            return self->scpLog_.contains("SCP channel 5: RESET_PENDING -> READY on OK");
        })) << "the earlier check's reset was never reported";
        // The host takes the slot back, so that it accepts the next invitation.
        EXPECT_EQ(quil_scp_sess_reset(self->peer_->scp, kFreeSlot), QUIL_OK);
    }

    vorna::testing::EventLogCapture scpLog_{QUIL_EVENT_CAT_SCP};
    std::thread::id checker_ = std::this_thread::get_id();
    std::atomic<bool> armed_{true};
};

TEST_F(LateResetOfAnEarlierCheck, DoesNotEndTheNextChecksWait) {
    const std::vector<uint8_t> apdu{1, 2, 3, 4};
    std::vector<uint8_t> reply;
    // The host is silent: the check times out and its reset waits for the open's end.
    ASSERT_EQ(check(apdu, 1, reply), QUIL_ERR_TIMEOUT);
    ASSERT_TRUE(eventually([&] {
        pumpOnce();
        return hostState() == QUIL_SCP_STATE_CONNECT_PENDING;
    })) << "the earlier invitation never reached the host";

    scp_mgmt_test_set_hooks(&deliverTheLateReset, nullptr, this);
    startPump([this] { hostAnswers(); });
    ASSERT_EQ(check(apdu, kLongEnoughMs, reply), QUIL_OK);
    EXPECT_FALSE(armed_.load()) << "the late reset was not delivered during the connect";
    EXPECT_EQ(reply, apdu);
}

}  // namespace
