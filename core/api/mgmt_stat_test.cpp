#include "core/api/mgmt_stat.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/rtos_clock.h"

namespace {

class StatTest : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        quil_mgmt_stat_reset_for_test();
    }
    void TearDown() override {
        quil_mgmt_stat_reset_for_test();
        quil_rtos_test_clock_reset();
    }
    static uint32_t get(uint32_t kind, int32_t expected = 0) {
        uint32_t value = 12345;
        EXPECT_EQ(quil_mgmt_stat_get_uint32(kind, &value), expected) << "kind " << kind;
        return value;
    }
};

TEST_F(StatTest, NothingIsReadableBeforeInit) {
    EXPECT_EQ(get(QUIL_MGMT_STAT_RTT_MS, -500), 0u);
    uint64_t bytes = 0;
    EXPECT_EQ(quil_mgmt_stat_ex_get_uint64(QUIL_MGMT_STAT_BYTES_RECEIVED, &bytes), -500);
    EXPECT_EQ(quil_mgmt_stat_restart_session(), -500);
    EXPECT_FALSE(mgmt_stat_counter_cback(5, QUIL_MGMT_STAT_RTT_MS));
}

TEST_F(StatTest, ArgumentChecks) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    EXPECT_EQ(quil_mgmt_stat_get_uint32(0, nullptr), -502);
    EXPECT_EQ(get(7, -501), 0u);
    EXPECT_EQ(quil_mgmt_stat_ex_get_uint64(0, nullptr), 3);
    uint64_t bytes = 0;
    EXPECT_EQ(quil_mgmt_stat_ex_get_uint64(1, &bytes), -500);
}

TEST_F(StatTest, FirstSessionCountsFromInitLaterOnesFromTheirStart) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    quil_rtos_test_clock_advance(1000);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS, -500), 0u);  // not active yet
    quil_rtos_test_clock_advance(250);
    ASSERT_EQ(quil_mgmt_stat_session_active(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS), 1250u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_FIRST_IMAGE_MS, -500), 0u);
    quil_rtos_test_clock_advance(40);
    mgmt_stat_image_cback(nullptr, 0x10);  // not image data
    EXPECT_EQ(get(QUIL_MGMT_STAT_FIRST_IMAGE_MS, -500), 0u);
    mgmt_stat_image_cback(nullptr, 0x20);
    EXPECT_EQ(get(QUIL_MGMT_STAT_FIRST_IMAGE_MS), 40u);
    ASSERT_EQ(quil_mgmt_stat_session_ended(), 0);

    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    quil_rtos_test_clock_advance(300);
    ASSERT_EQ(quil_mgmt_stat_session_active(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS), 300u);
}

TEST_F(StatTest, ResumesAreCountedAndSurviveTheReconnect) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    ASSERT_EQ(quil_mgmt_stat_session_active(), 0);
    ASSERT_EQ(quil_mgmt_stat_session_reconnecting(), 0);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    quil_rtos_test_clock_advance(700);
    ASSERT_EQ(quil_mgmt_stat_session_active(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_RESUMES_SUCCESSFUL), 1u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS), 700u);  // from the resumed session's start

    ASSERT_EQ(quil_mgmt_stat_session_reconnecting(), 0);
    ASSERT_EQ(quil_mgmt_stat_session_ended(), 0);
    ASSERT_EQ(quil_mgmt_stat_session_ended(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_RESUMES_FAILED), 1u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_RESUMES_SUCCESSFUL), 1u);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);  // a new session, not a resume
    EXPECT_EQ(get(QUIL_MGMT_STAT_RESUMES_FAILED), 0u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_RESUMES_SUCCESSFUL), 0u);
}

TEST_F(StatTest, TransportFiguresAreReadByKind) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    EXPECT_TRUE(mgmt_stat_counter_cback(18, QUIL_MGMT_STAT_RTT_MS));
    EXPECT_TRUE(mgmt_stat_counter_cback(1000, QUIL_MGMT_STAT_PACKETS_RECEIVED));
    EXPECT_TRUE(mgmt_stat_counter_cback(7, QUIL_MGMT_STAT_PACKETS_LOST));
    EXPECT_TRUE(mgmt_stat_counter_cback(99, 9));  // ignored
    EXPECT_TRUE(mgmt_stat_bytes_received_cback(1ull << 40, 0));
    EXPECT_TRUE(mgmt_stat_bytes_received_cback(5, 1));  // ignored: flag set
    EXPECT_EQ(get(QUIL_MGMT_STAT_RTT_MS), 18u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_PACKETS_RECEIVED), 1000u);
    EXPECT_EQ(get(QUIL_MGMT_STAT_PACKETS_LOST), 7u);
    uint64_t bytes = 0;
    EXPECT_EQ(quil_mgmt_stat_ex_get_uint64(QUIL_MGMT_STAT_BYTES_RECEIVED, &bytes), 0);
    EXPECT_EQ(bytes, 1ull << 40);
    quil_mgmt_stat_exit();
    EXPECT_EQ(get(QUIL_MGMT_STAT_RTT_MS), 18u);  // still readable after the session object went
}

// A new session reports none of the last session's transport figures until its own transport
// feeds them (a session that fails before its media flows never does); a resume goes on with
// them, as with its resume counts.
TEST_F(StatTest, ANewSessionStartsWithoutTheLastSessionsTransportFigures) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    const auto feed = [] {
        EXPECT_TRUE(mgmt_stat_counter_cback(18, QUIL_MGMT_STAT_RTT_MS));
        EXPECT_TRUE(mgmt_stat_counter_cback(1000, QUIL_MGMT_STAT_PACKETS_RECEIVED));
        EXPECT_TRUE(mgmt_stat_counter_cback(7, QUIL_MGMT_STAT_PACKETS_LOST));
        EXPECT_TRUE(mgmt_stat_bytes_received_cback(1ull << 40, 0));
    };
    const auto figures = [] {
        uint64_t bytes = 12345;
        EXPECT_EQ(quil_mgmt_stat_ex_get_uint64(QUIL_MGMT_STAT_BYTES_RECEIVED, &bytes), 0);
        return std::vector<uint64_t>{get(QUIL_MGMT_STAT_RTT_MS),
                                     get(QUIL_MGMT_STAT_PACKETS_RECEIVED),
                                     get(QUIL_MGMT_STAT_PACKETS_LOST), bytes};
    };
    const std::vector<uint64_t> fed{18, 1000, 7, 1ull << 40};
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    feed();
    ASSERT_EQ(quil_mgmt_stat_session_reconnecting(), 0);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    EXPECT_EQ(figures(), fed) << "a resume";
    ASSERT_EQ(quil_mgmt_stat_session_ended(), 0);
    EXPECT_EQ(figures(), fed) << "readable after the end";

    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    EXPECT_EQ(figures(), std::vector<uint64_t>(4, 0)) << "the next session";
}

// A reconnect ends the count from start-up: the resumed session counts from its own start
// even when it was the first session.
TEST_F(StatTest, AResumedFirstSessionCountsFromItsOwnStart) {
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    quil_rtos_test_clock_advance(500);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    ASSERT_EQ(quil_mgmt_stat_session_reconnecting(), 0);
    ASSERT_EQ(quil_mgmt_stat_restart_session(), 0);
    quil_rtos_test_clock_advance(200);
    ASSERT_EQ(quil_mgmt_stat_session_active(), 0);
    EXPECT_EQ(get(QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS), 200u);
}

}  // namespace
