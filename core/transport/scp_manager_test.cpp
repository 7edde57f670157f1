// The four message channel managers over the process-wide data manager, whose packets an
// in-memory link carries to a second packet layer where an SCP server plays the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"
#include "core/transport/mgmt_fcc.h"
#include "core/transport/mgmt_hdc.h"
#include "core/transport/mgmt_ufcc.h"
#include "core/transport/mgmt_uhdc.h"
#include "core/transport/scp_manager.h"
#include "core/transport/scp_manager_testing.h"
#include "core/transport/scp_mgmt_testing.h"
#include "core/transport/scp_testing.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

using vorna::testing::EventLogCapture;
using vorna::testing::eventually;
using vorna::testing::PacketLink;

namespace {

std::vector<uint8_t> mgmtApdu(uint32_t length, uint8_t first) {
    std::vector<uint8_t> apdu(length);
    std::iota(apdu.begin(), apdu.end(), first);
    return apdu;
}

// One manager's public operations, so that one test runs over all four.
struct MgmtOps {
    const char* name;
    uint32_t media_channel;
    uint32_t users;
    uint32_t max_apdu;
    uint32_t open_event;  // the user's event numbers: open, APDU complete, time-out, reset
    uint32_t apdu_event;
    uint32_t timeout_event;
    uint32_t reset_event;
    int32_t (*init)();
    void (*exit)();
    int32_t (*connect)(uint32_t, quil_mgmt_chan_callback, void*);
    int32_t (*reset)(uint32_t);
    int32_t (*send)(uint32_t, const uint8_t*, uint32_t, uint32_t*);
    int32_t (*recv)(uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*);
    int32_t log_category;
    bool connect_log_names_channel;   // "scp_chan=%d"
    bool connect_log_names_callback;  // "callback_fn=0x%x user_arg=0x%x"
    bool logs_apdu_size;
    uint32_t initial_mtu;
    bool repeats_invite;         // every 500 ms until the host answers
    int32_t (*flush)(uint32_t);  // null: the manager has no flush
};

const MgmtOps kFccOps{"FCC",
                      QUIL_MGMT_FCC_MEDIA_CHANNEL,
                      QUIL_MGMT_FCC_USERS,
                      QUIL_MGMT_FCC_MAX_APDU,
                      QUIL_MGMT_FCC_EVENT_OPEN,
                      QUIL_MGMT_FCC_EVENT_APDU,
                      QUIL_MGMT_FCC_EVENT_OPEN_TIMEOUT,
                      QUIL_MGMT_FCC_EVENT_RESET,
                      quil_mgmt_fcc_init,
                      quil_mgmt_fcc_exit,
                      quil_mgmt_fcc_sess_connect,
                      quil_mgmt_fcc_sess_reset,
                      quil_mgmt_fcc_send,
                      quil_mgmt_fcc_recv,
                      QUIL_EVENT_CAT_MGMT_FCC,
                      true,
                      true,
                      true,
                      1000,
                      false,
                      quil_mgmt_fcc_apdu_flush};
const MgmtOps kHdcOps{"HDC",
                      QUIL_MGMT_HDC_MEDIA_CHANNEL,
                      QUIL_MGMT_HDC_USERS,
                      QUIL_MGMT_HDC_MAX_APDU,
                      QUIL_MGMT_HDC_EVENT_OPEN,
                      QUIL_MGMT_HDC_EVENT_APDU,
                      QUIL_MGMT_HDC_EVENT_OPEN_TIMEOUT,
                      QUIL_MGMT_HDC_EVENT_RESET,
                      quil_mgmt_hdc_init,
                      quil_mgmt_hdc_exit,
                      quil_mgmt_hdc_sess_connect,
                      quil_mgmt_hdc_sess_reset,
                      quil_mgmt_hdc_send,
                      quil_mgmt_hdc_recv,
                      QUIL_EVENT_CAT_MGMT_HDC,
                      true,
                      false,
                      false,
                      1000,
                      false,
                      quil_mgmt_hdc_apdu_flush};
const MgmtOps kUfccOps{"UFCC",
                       QUIL_MGMT_UFCC_MEDIA_CHANNEL,
                       QUIL_MGMT_UFCC_USERS,
                       QUIL_MGMT_UFCC_MAX_APDU,
                       QUIL_MGMT_UFCC_EVENT_OPEN,
                       QUIL_MGMT_UFCC_EVENT_APDU,
                       QUIL_MGMT_UFCC_EVENT_OPEN_TIMEOUT,
                       QUIL_MGMT_UFCC_EVENT_RESET,
                       quil_mgmt_ufcc_init,
                       quil_mgmt_ufcc_exit,
                       quil_mgmt_ufcc_sess_connect,
                       quil_mgmt_ufcc_sess_reset,
                       quil_mgmt_ufcc_send,
                       quil_mgmt_ufcc_recv,
                       QUIL_EVENT_CAT_MGMT_UFCC,
                       false,
                       true,
                       false,
                       450,
                       true,
                       quil_mgmt_ufcc_apdu_flush};
const MgmtOps kUhdcOps{"UHDC",
                       QUIL_MGMT_UHDC_MEDIA_CHANNEL,
                       QUIL_MGMT_UHDC_USERS,
                       QUIL_MGMT_UHDC_MAX_APDU,
                       QUIL_MGMT_UHDC_EVENT_OPEN,
                       QUIL_MGMT_UHDC_EVENT_APDU,
                       QUIL_MGMT_UHDC_EVENT_OPEN_TIMEOUT,
                       QUIL_MGMT_UHDC_EVENT_RESET,
                       quil_mgmt_uhdc_init,
                       quil_mgmt_uhdc_exit,
                       quil_mgmt_uhdc_sess_connect,
                       quil_mgmt_uhdc_sess_reset,
                       quil_mgmt_uhdc_send,
                       quil_mgmt_uhdc_recv,
                       QUIL_EVENT_CAT_MGMT_UHDC,
                       true,
                       false,
                       false,
                       1000,
                       false,
                       nullptr};

// What a user of a manager was told, in order.
class MgmtUser {
public:
    static void callback(void* argument, uint32_t event, uint32_t value) {
        auto* self = static_cast<MgmtUser*>(argument);
        EXPECT_EQ(value, 0u);
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(event);
    }
    std::vector<uint32_t> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool saw(uint32_t event) {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> events_;
};

using vorna::testing::MgmtPeer;

class MgmtChannels : public vorna::testing::MgmtLinkFixture {
protected:
    void TearDown() override {
        stopPump();
        if (ops_ != nullptr) ops_->exit();
        MgmtLinkFixture::TearDown();
    }

    void start(const MgmtOps& ops) {
        ops_ = &ops;
        ASSERT_EQ(ops.init(), QUIL_OK);
        peer_ = std::make_unique<MgmtPeer>(host_.get(), ops.media_channel);
    }

    // Opens a user's channel with the host, the pump running.
    void openUser(uint32_t user) {
        ASSERT_EQ(peer_->open(user), QUIL_OK);
        ASSERT_EQ(ops_->connect(user, &MgmtUser::callback, &user_), QUIL_OK);
        ASSERT_TRUE(eventually([&] { return user_.saw(ops_->open_event); }));
        ASSERT_TRUE(peer_->isOpen(user));
    }

    // Reads one whole APDU of the user.
    std::vector<uint8_t> readApdu(uint32_t user, uint32_t size) {
        std::vector<uint8_t> apdu(size);
        uint32_t length = 0;
        uint32_t more = 0;
        EXPECT_EQ(ops_->recv(user, apdu.data(), size, &length, &more), QUIL_OK);
        EXPECT_EQ(more, 0u);
        apdu.resize(length);
        return apdu;
    }

    const MgmtOps* ops_ = nullptr;
    MgmtUser user_;
};

class MgmtEachChannel : public MgmtChannels,
                        public ::testing::WithParamInterface<const MgmtOps*> {};

TEST_P(MgmtEachChannel, OpensCarriesTheLargestApduBothWaysAndRefusesOneByteMore) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    const uint32_t user = ops.users - 1;
    startPump();
    openUser(user);

    const std::vector<uint8_t> up = mgmtApdu(ops.max_apdu, 3);
    uint32_t sent = 0;
    ASSERT_EQ(ops.send(user, up.data(), ops.max_apdu, &sent), QUIL_OK);
    EXPECT_EQ(sent, ops.max_apdu);
    ASSERT_TRUE(eventually([&] { return !peer_->apdus().empty(); }));
    EXPECT_EQ(peer_->apdus().front(), up);

    std::vector<uint8_t> tooBig(ops.max_apdu + 1);
    sent = 7;
    EXPECT_EQ(ops.send(user, tooBig.data(), ops.max_apdu + 1, &sent), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(sent, 0u);

    const std::vector<uint8_t> down = mgmtApdu(1500, 9);
    ASSERT_EQ(quil_scp_data_send(peer_->scp, user, down.data(), 1500, &sent), QUIL_OK);
    ASSERT_TRUE(eventually([&] { return user_.saw(ops.apdu_event); }));
    EXPECT_EQ(readApdu(user, 2000), down);

    ASSERT_EQ(ops.reset(user), QUIL_OK);
    stopPump();
    EXPECT_EQ(user_.events(),
              (std::vector<uint32_t>{ops.open_event, ops.apdu_event, ops.reset_event}));
    EXPECT_EQ(ops.send(user, up.data(), 10, &sent), QUIL_ERR_NOT_INIT);
}

TEST_P(MgmtEachChannel, UsersBeyondTheManagersAreRefused) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    uint8_t byte = 0;
    uint32_t sent = 5;
    uint32_t length = 5;
    uint32_t more = 5;
    EXPECT_EQ(ops.send(ops.users, &byte, 1, &sent), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(ops.recv(ops.users, &byte, 1, &length, &more), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(ops.connect(ops.users, &MgmtUser::callback, &user_), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(ops.reset(ops.users), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(ops.send(0, nullptr, 1, &sent), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(ops.send(0, &byte, 1, &sent), QUIL_ERR_NOT_INIT);  // not open
    EXPECT_EQ(ops.init(), QUIL_ERR_NOT_INIT);                    // already initialised
}

TEST_P(MgmtEachChannel, OpenWithoutAnswerTimesOutAfterThirtySeconds) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    ASSERT_EQ(ops.connect(0, &MgmtUser::callback, &user_), QUIL_OK);
    tick(299);
    EXPECT_TRUE(user_.events().empty());
    tick(1);
    EXPECT_EQ(user_.events(), std::vector<uint32_t>{ops.timeout_event});
}

// Until the data manager names an MTU, each manager cuts its APDUs for its own first MTU: an
// APDU of that MTU less the 12 header bytes goes as one segment, one byte more as two.
TEST_P(MgmtEachChannel, CutsApdusForItsFirstMtu) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    const uint32_t user = ops.users - 1;
    startPump();
    openUser(user);
    stopPump();
    const uint32_t payload = ops.initial_mtu - 12;
    for (const auto& [length, segments] : {std::pair{payload, size_t{1}}, {payload + 1, 2}}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> apdu = mgmtApdu(length, static_cast<uint8_t>(length));
        const size_t before = toHost_.dataSeqs(static_cast<uint8_t>(ops.media_channel)).size();
        const size_t received = peer_->apdus().size();
        uint32_t sent = 0;
        ASSERT_EQ(ops.send(user, apdu.data(), length, &sent), QUIL_OK);
        EXPECT_EQ(sent, length);
        startPump();
        ASSERT_TRUE(eventually([&] { return peer_->apdus().size() == received + 1; }));
        stopPump();
        EXPECT_EQ(peer_->apdus().back(), apdu);
        EXPECT_EQ(toHost_.dataSeqs(static_cast<uint8_t>(ops.media_channel)).size() - before,
                  segments);
    }
}

// The distinct INVITEs a manager sent to the host on one SCP channel (a reliable channel's
// own retransmissions carry the same sequence number).
size_t invitesSent(const PacketLink& link, uint32_t media_channel, uint8_t scp_channel) {
    std::vector<uint16_t> seqs;
    for (const vorna::testing::LinkPacket& p : link.sent) {
        if (p.header.channel != media_channel || (p.header.flags & VORNA_FLAG_DATA) == 0 ||
            p.payload.size() < 3 || p.payload[0] != scp_channel ||
            p.payload[2] != QUIL_SCP_TYPE_INVITE) {
            continue;
        }
        if (std::find(seqs.begin(), seqs.end(), p.header.seq) == seqs.end())
            seqs.push_back(p.header.seq);
    }
    return seqs.size();
}

// UFCC repeats an unanswered INVITE every 500 ms; the other managers send it once.
TEST_P(MgmtEachChannel, RepeatsAnUnansweredInviteOnlyOnTheUnreliableControlChannel) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    ASSERT_EQ(ops.connect(0, &MgmtUser::callback, &user_), QUIL_OK);
    pumpOnce();
    EXPECT_EQ(invitesSent(toHost_, ops.media_channel, 0), 1u);
    tick(4);
    pumpOnce();
    EXPECT_EQ(invitesSent(toHost_, ops.media_channel, 0), 1u);
    tick(1);
    pumpOnce();
    EXPECT_EQ(invitesSent(toHost_, ops.media_channel, 0), ops.repeats_invite ? 2u : 1u);
    tick(5);
    pumpOnce();
    EXPECT_EQ(invitesSent(toHost_, ops.media_channel, 0), ops.repeats_invite ? 3u : 1u);
    EXPECT_TRUE(user_.events().empty());
}

// Each manager tells of a connection in its own category and words, and only FCC logs the
// size of each APDU it receives.
TEST_P(MgmtEachChannel, LogsItsConnectionsInItsOwnWordsAndCategory) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    const uint32_t user = ops.users - 1;
    EventLogCapture log(ops.log_category);
    startPump();
    openUser(user);
    const std::vector<uint8_t> apdu = {4, 5, 6};
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(peer_->scp, user, apdu.data(), 3, &sent), QUIL_OK);
    ASSERT_TRUE(eventually([&] { return user_.saw(ops.apdu_event); }));
    stopPump();
    EXPECT_EQ(readApdu(user, 10), apdu);
    log.close();

    std::string expected = "scp_sess_connect user_type=" + std::to_string(user);
    if (ops.connect_log_names_channel) expected += " scp_chan=" + std::to_string(user);
    if (ops.connect_log_names_callback) {
        char addresses[64];
        std::snprintf(addresses, sizeof addresses, " callback_fn=0x%x user_arg=0x%x",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&MgmtUser::callback)),
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&user_)));
        expected += addresses;
    }
    EXPECT_EQ(log.texts("scp_sess_connect"), std::vector<std::string>{expected});
    for (const vorna::testing::LogLine& line : log.lines()) {
        if (line.text.find("scp_sess_connect") == std::string::npos) continue;
        EXPECT_EQ(line.category, std::string(quil_event_category_name(ops.log_category)));
    }
    EXPECT_EQ(log.texts("apdu_size = 3.").size(), ops.logs_apdu_size ? 1u : 0u) << log.allText();
}

INSTANTIATE_TEST_SUITE_P(Managers, MgmtEachChannel,
                         ::testing::Values(&kFccOps, &kHdcOps, &kUfccOps, &kUhdcOps),
                         [](const auto& info) { return std::string(info.param->name); });

TEST_F(MgmtChannels, FccLogsItsConnectionsAndFollowsMtuChanges) {
    start(kFccOps);
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_FCC);
    startPump();
    openUser(4);
    stopPump();
    ASSERT_EQ(quil_mgmt_vorna_data_set_mtu(212), QUIL_OK);
    const std::vector<uint8_t> apdu = mgmtApdu(401, 1);
    uint32_t sent = 0;
    const size_t before = toHost_.dataSeqs(QUIL_MGMT_FCC_MEDIA_CHANNEL).size();
    ASSERT_EQ(quil_mgmt_fcc_send(4, apdu.data(), 401, &sent), QUIL_OK);
    startPump();
    ASSERT_TRUE(eventually([&] { return !peer_->apdus().empty(); }));
    stopPump();
    EXPECT_EQ(peer_->apdus().front(), apdu);
    // 401 bytes at 200 a segment.
    EXPECT_EQ(toHost_.dataSeqs(QUIL_MGMT_FCC_MEDIA_CHANNEL).size() - before, 3u);
    log.close();
    EXPECT_EQ(log.texts("scp_sess_connect").size(), 1u);
    EXPECT_TRUE(log.contains_prefix("scp_sess_connect user_type=4 scp_chan=4 callback_fn=0x"));
    for (const vorna::testing::LogLine& line : log.lines()) {
        if (line.text.find("scp_sess_connect") == std::string::npos) continue;
        EXPECT_EQ(line.category, "MGMT_FCC") << line.text;
    }
}

// Until the data manager names an MTU, FCC cuts APDUs for an MTU of 1000 bytes: 988 bytes a
// segment after its 12 bytes of header.
TEST_F(MgmtChannels, FccStartsWithAThousandByteMtu) {
    start(kFccOps);
    startPump();
    openUser(2);
    stopPump();
    const std::vector<uint8_t> apdu = mgmtApdu(2 * 988, 5);
    uint32_t sent = 0;
    const size_t before = toHost_.dataSeqs(QUIL_MGMT_FCC_MEDIA_CHANNEL).size();
    ASSERT_EQ(quil_mgmt_fcc_send(2, apdu.data(), 2 * 988, &sent), QUIL_OK);
    startPump();
    ASSERT_TRUE(eventually([&] { return !peer_->apdus().empty(); }));
    stopPump();
    EXPECT_EQ(peer_->apdus().front(), apdu);
    EXPECT_EQ(toHost_.dataSeqs(QUIL_MGMT_FCC_MEDIA_CHANNEL).size() - before, 2u);
}

// FCC logs the size of each complete APDU it receives, in its own category.
TEST_F(MgmtChannels, FccLogsTheSizeOfEachReceivedApdu) {
    start(kFccOps);
    startPump();
    openUser(3);
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_FCC);
    const std::vector<uint8_t> apdu = {7, 8, 9};
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(peer_->scp, 3, apdu.data(), 3, &sent), QUIL_OK);
    ASSERT_TRUE(eventually([&] { return user_.saw(QUIL_MGMT_FCC_EVENT_APDU); }));
    stopPump();
    EXPECT_EQ(readApdu(3, 10), apdu);
    log.close();
    const std::vector<std::string> sizes = log.texts("apdu_size = 3.");
    ASSERT_EQ(sizes.size(), 1u) << log.allText();
    EXPECT_EQ(sizes.front().rfind("mgmt_fcc_scp_cback_fn (line ", 0), 0u) << sizes.front();
}

TEST_F(MgmtChannels, ABadHeaderDoesNotStopTheReceiveThread) {
    start(kFccOps);
    startPump();
    openUser(1);
    EventLogCapture log(QUIL_EVENT_CAT_SCP);
    peer_->sendRaw({1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1});  // PRI 1
    peer_->sendRaw({9, 0, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1});  // channel 9
    const std::vector<uint8_t> apdu = {0x42, 0x43};
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(peer_->scp, 1, apdu.data(), 2, &sent), QUIL_OK);
    ASSERT_TRUE(eventually([&] { return user_.saw(QUIL_MGMT_FCC_EVENT_APDU); }));
    stopPump();
    EXPECT_EQ(readApdu(1, 10), apdu);
    log.close();
    EXPECT_EQ(log.texts("Bad SCP header").size(), 2u) << log.allText();
}

// The descriptors free in both pools.
uint32_t freeDescriptors() {
    uint32_t normal = 0, large = 0;
    EXPECT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_NORMAL_ID, &normal), QUIL_OK);
    EXPECT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &large), QUIL_OK);
    return normal + large;
}

// A packet that SCP refuses for its header goes back to its pool: a host sending such
// packets cannot use the pool up.
TEST_F(MgmtChannels, APacketWithABadHeaderGoesBackToItsPool) {
    start(kFccOps);
    startPump();
    openUser(1);
    stopPump();
    const uint32_t idle = freeDescriptors();
    for (int i = 0; i < 20; ++i) peer_->sendRaw({1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1});  // PRI 1
    EXPECT_TRUE(eventually([&] {
        pumpOnce();
        return freeDescriptors() >= idle;
    })) << freeDescriptors()
        << " of " << idle;
}

TEST_F(MgmtChannels, UfccSendIntoAFullQueueCullsTheOldestPacket) {
    start(kUfccOps);
    startPump();
    openUser(2);
    stopPump();
    quil_mgmt_vorna_data_queue* queue = nullptr;
    const int32_t handle = quil_vorna_data_get_chan_handle(QUIL_MGMT_UFCC_MEDIA_CHANNEL);
    ASSERT_EQ(quil_vorna_data_get_tx_queue(handle, &queue), QUIL_OK);
    const int32_t capacity = quil_mgmt_vorna_data_queue_free_slots(queue);
    ASSERT_GT(capacity, 1);
    const uint32_t idle = freeDescriptors();
    for (int32_t i = 0; i < capacity; ++i) {
        auto* filler = static_cast<uint8_t*>(quil_desc_buffer_alloc(20));
        ASSERT_NE(filler, nullptr);
        filler[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(quil_vorna_data_send(handle, filler, 0), QUIL_OK);
    }
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_UFCC);
    const std::vector<uint8_t> apdu = {0xEE, 0xEF};
    uint32_t sent = 0;
    ASSERT_EQ(quil_mgmt_ufcc_send(2, apdu.data(), 2, &sent), QUIL_OK);
    EXPECT_EQ(sent, 2u);
    log.close();
    EXPECT_EQ(log.texts("ufcc_scp_seg_out: culling head of queue").size(), 1u);

    std::vector<quil_desc*> queued(static_cast<size_t>(capacity));
    ASSERT_EQ(quil_mgmt_vorna_data_queue_peek(queue, queued.data(), capacity), QUIL_OK);
    EXPECT_EQ(queued.front()->data_start[0], 1);  // filler 0 made room
    const uint8_t* newest = queued.back()->data_start;
    EXPECT_EQ(std::vector<uint8_t>(newest, newest + 3), (std::vector<uint8_t>{2, 0, 0}));
    EXPECT_EQ(newest[12], 0xEE);
    // The culled packet went back to its pool: once the queue is emptied, all of them are.
    for (quil_desc* d = nullptr; quil_mgmt_vorna_data_queue_get(queue, &d) == QUIL_OK;) {
        ASSERT_EQ(quil_desc_put(d), QUIL_OK);
    }
    EXPECT_EQ(freeDescriptors(), idle);
}

// FCC is reliable: a send into its full transmit queue waits for room instead of dropping a
// queued packet, and its APDU goes out once the queue drains.
TEST_F(MgmtChannels, FccSendIntoAFullQueueWaitsAndCullsNothing) {
    start(kFccOps);
    startPump();
    openUser(2);
    stopPump();
    quil_mgmt_vorna_data_queue* queue = nullptr;
    const int32_t handle = quil_vorna_data_get_chan_handle(QUIL_MGMT_FCC_MEDIA_CHANNEL);
    ASSERT_EQ(quil_vorna_data_get_tx_queue(handle, &queue), QUIL_OK);
    const int32_t capacity = quil_mgmt_vorna_data_queue_free_slots(queue);
    ASSERT_GT(capacity, 1);
    for (int32_t i = 0; i < capacity; ++i) {
        auto* filler = static_cast<uint8_t*>(quil_desc_buffer_alloc(20));
        ASSERT_NE(filler, nullptr);
        std::memset(filler, 0, 20);
        filler[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(quil_vorna_data_send(handle, filler, 0), QUIL_OK);
    }
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_FCC);
    const std::vector<uint8_t> apdu = {0xEE, 0xEF};
    std::promise<int32_t> result;
    const uint32_t parked = quil_rtos_test_clock_timed_waiters();
    std::thread sender([&] {
        uint32_t sent = 0;
        result.set_value(quil_mgmt_fcc_send(2, apdu.data(), 2, &sent));
    });
    // The send waits for room in the queue before the pump drains it.
    EXPECT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(parked + 1, 5000));
    startPump();
    // The fillers reach the host as packets it does not read as this APDU.
    ASSERT_TRUE(eventually([&] {
        const auto apdus = peer_->apdus();
        return std::find(apdus.begin(), apdus.end(), apdu) != apdus.end();
    }));
    sender.join();
    stopPump();
    EXPECT_EQ(result.get_future().get(), QUIL_OK);
    log.close();
    EXPECT_TRUE(log.texts("culling head of queue").empty()) << log.allText();
}

// Without a session the media channels are off: a connect's INVITE is refused by the data
// manager and dropped with a log line, and the open times out as it would unanswered.
TEST_F(MgmtChannels, ASegmentTheDataManagerRefusesIsDroppedNotFatal) {
    const vorna_media_capabilities none{};
    vorna_packet_layer_set_media_activation(client_, &none, false);
    start(kFccOps);
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_FCC);
    ASSERT_EQ(kFccOps.connect(0, &MgmtUser::callback, &user_), QUIL_OK);
    tick(300);
    EXPECT_EQ(user_.events(), std::vector<uint32_t>{kFccOps.timeout_event});
    log.close();
    EXPECT_FALSE(log.texts("fcc_scp_seg_out: segment not sent").empty()) << log.allText();
}

class MgmtFlushingChannel : public MgmtChannels,
                            public ::testing::WithParamInterface<const MgmtOps*> {};

TEST_P(MgmtFlushingChannel, FlushDropsTheOldestApduAndReportsWhenNoneWaits) {
    const MgmtOps& ops = *GetParam();
    start(ops);
    startPump();
    openUser(0);
    const std::vector<uint8_t> first = {1};
    const std::vector<uint8_t> second = {2, 2};
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(peer_->scp, 0, first.data(), 1, &sent), QUIL_OK);
    ASSERT_EQ(quil_scp_data_send(peer_->scp, 0, second.data(), 2, &sent), QUIL_OK);
    ASSERT_TRUE(eventually([&] { return user_.events().size() == 3; }));
    stopPump();
    EXPECT_EQ(ops.flush(0), QUIL_OK);
    EXPECT_EQ(readApdu(0, 10), second);
    EXPECT_EQ(ops.flush(0), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(ops.flush(ops.users), QUIL_ERR_INVALID_ARG);
}

INSTANTIATE_TEST_SUITE_P(Managers, MgmtFlushingChannel,
                         ::testing::Values(&kFccOps, &kHdcOps, &kUfccOps),
                         [](const auto& info) { return std::string(info.param->name); });

// A session context the way the session control keeps one: a description under a lock.
struct MgmtSessionContext {
    std::mutex mutex;
    int locks = 0;
    std::unique_ptr<quil_vsdp_session> vsdp = std::make_unique<quil_vsdp_session>();

    quil_mgmt_uhdc_session table() {
        return {this,
                [](void* c) {
                    static_cast<MgmtSessionContext*>(c)->mutex.lock();
                    ++static_cast<MgmtSessionContext*>(c)->locks;
                },
                [](void* c) { static_cast<MgmtSessionContext*>(c)->mutex.unlock(); },
                [](void* c) { return static_cast<MgmtSessionContext*>(c)->vsdp.get(); }};
    }
};

TEST_F(MgmtChannels, UhdcOffersItselfAndIsEnabledByTheAnswer) {
    MgmtSessionContext session;
    const quil_mgmt_uhdc_session table = session.table();
    quil_mgmt_uhdc_set_session(&table);
    start(kUhdcOps);
    const quil_vsdp_media& offered = session.vsdp->local.media[QUIL_VSDP_MEDIA_UHDC];
    EXPECT_EQ(offered.present, 1);
    EXPECT_EQ(offered.enable, 1);
    EXPECT_FALSE(quil_mgmt_uhdc_is_enabled());
    session.vsdp->negotiated.media[QUIL_VSDP_MEDIA_UHDC].present = 1;
    session.vsdp->negotiated.media[QUIL_VSDP_MEDIA_UHDC].enable = 1;
    EXPECT_TRUE(quil_mgmt_uhdc_is_enabled());
    EXPECT_EQ(session.locks, 3);  // every access under the session lock
    quil_mgmt_uhdc_set_session(nullptr);
    EXPECT_FALSE(quil_mgmt_uhdc_is_enabled());
}

// Holds the first call that finds a manager open while an exit, started from that call on a
// thread of its own, closes the manager: until the exit waits for the call, or has returned.
class ExitDuringCall {
public:
    explicit ExitDuringCall(void (*exit)()) : exit_(exit) {
        scp_mgmt_test_set_hooks(&entered, &exitWaits, this);
    }
    ~ExitDuringCall() {
        scp_mgmt_test_set_hooks(nullptr, nullptr, nullptr);
        if (exiting_.valid()) exiting_.wait();
    }
    // Whether the exit waited for the held call; it has returned when this does.
    bool exitWaited() {
        if (exiting_.valid()) exiting_.wait();
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    static void entered(void* argument) {
        auto* self = static_cast<ExitDuringCall*>(argument);
        if (self->held_.exchange(true)) return;
        self->exiting_ = std::async(std::launch::async, [self] {
            self->exit_();
            std::lock_guard lock(self->mutex_);
            self->exited_ = true;
            self->changed_.notify_all();
        });
        std::unique_lock lock(self->mutex_);
        EXPECT_TRUE(self->changed_.wait_for(lock, std::chrono::seconds(30),
                                            [self] { return self->waiting_ || self->exited_; }));
    }
    static void exitWaits(void* argument) {
        auto* self = static_cast<ExitDuringCall*>(argument);
        std::lock_guard lock(self->mutex_);
        self->waiting_ = true;
        self->changed_.notify_all();
    }

    void (*exit_)();
    std::atomic<bool> held_{false};
    std::future<void> exiting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool exited_ = false;
};

// A user's send and an MTU change that found the manager open finish on its whole state: the
// exit waits for them before it frees the SCP instance.
TEST_F(MgmtChannels, AnExitWaitsForTheCallsThatFoundTheManagerOpen) {
    start(kFccOps);
    startPump();
    openUser(3);
    stopPump();
    const std::vector<uint8_t> apdu = mgmtApdu(300, 5);
    uint32_t sent = 0;
    {
        ExitDuringCall race(quil_mgmt_fcc_exit);
        EXPECT_EQ(quil_mgmt_fcc_send(3, apdu.data(), 300, &sent), QUIL_OK);
        EXPECT_EQ(sent, 300u);
        EXPECT_TRUE(race.exitWaited());
    }
    EXPECT_EQ(quil_mgmt_fcc_send(3, apdu.data(), 300, &sent), QUIL_ERR_NOT_INIT);

    ASSERT_EQ(quil_mgmt_fcc_init(), QUIL_OK);
    {
        ExitDuringCall race(quil_mgmt_fcc_exit);
        EXPECT_EQ(quil_mgmt_vorna_data_set_mtu(212), QUIL_OK);
        EXPECT_TRUE(race.exitWaited());
    }
    EXPECT_EQ(quil_mgmt_fcc_send(3, apdu.data(), 300, &sent), QUIL_ERR_NOT_INIT);
}

TEST_F(MgmtChannels, ExitBeforeInitAndTwiceIsHarmless) {
    quil_mgmt_fcc_exit();
    ASSERT_EQ(quil_mgmt_fcc_init(), QUIL_OK);
    quil_mgmt_fcc_exit();
    quil_mgmt_fcc_exit();
    uint8_t byte = 0;
    uint32_t sent = 0;
    EXPECT_EQ(quil_mgmt_fcc_send(0, &byte, 1, &sent), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_fcc_init(), QUIL_OK);  // again after an exit
    quil_mgmt_fcc_exit();
}

}  // namespace
