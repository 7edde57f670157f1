// The session's reads and writes of the PRI context: what each one takes from or leaves in
// the context, and what each answers while the PRI module is not running.
#include "core/api/session_pri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api/pri.h"

namespace vorna::session {
namespace {

class SessionPriTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0); }
    void TearDown() override { quil_pri_deinit(); }

    // Runs `change` on the context under its lock.
    template <typename Change>
    static void edit(Change&& change) {
        quil_pri_ctxt_lock();
        change(*quil_pri_ctxt_get());
        quil_pri_ctxt_unlock();
    }
};

TEST(SessionPriWithoutContext, EveryAccessReportsThatThereIsNoContext) {
    ASSERT_FALSE(quil_pri_is_initialized());
    NegotiatedMedia media;
    EXPECT_FALSE(priNegotiatedMedia(&media));
    ResumeOffer offer;
    EXPECT_FALSE(priResumeOffer(&offer));
    bool any = true;
    EXPECT_FALSE(priAesGcmEnabled(&any));
    EXPECT_TRUE(any);  // left alone
    EXPECT_EQ(priSetPeerAddress("10.0.0.1"), -502);
    EXPECT_FALSE(priSetSsigPort(443));
    EXPECT_EQ(priSetTag("tag", false), -503);
    priSetServerNameAndPort("host.example", 443);  // nothing to write to
}

// A media type counts only when the host both offered and accepted it.
TEST_F(SessionPriTest, AMediaTypeIsNegotiatedOnlyWhenOfferedAndAccepted) {
    struct Media {
        quil_pri_media_pair quil_pri_session_desc::*pair;
        bool NegotiatedMedia::*flag;
    };
    const Media media[] = {
        {&quil_pri_session_desc::usb, &NegotiatedMedia::usb},
        {&quil_pri_session_desc::kmp, &NegotiatedMedia::kmp},
        {&quil_pri_session_desc::imaging, &NegotiatedMedia::img},
        {&quil_pri_session_desc::audio, &NegotiatedMedia::hda},
        {&quil_pri_session_desc::ddc, &NegotiatedMedia::ddc},
        {&quil_pri_session_desc::collab, &NegotiatedMedia::collaboration},
        {&quil_pri_session_desc::vchan, &NegotiatedMedia::vchan},
    };
    const quil_pri_media_pair pairs[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {7, 2}};
    for (size_t m = 0; m < std::size(media); ++m) {
        for (const quil_pri_media_pair& pair : pairs) {
            edit([&](quil_pri_ctxt& ctxt) {
                ctxt.session_desc = {};
                ctxt.session_desc.*media[m].pair = pair;
            });
            NegotiatedMedia out;
            ASSERT_TRUE(priNegotiatedMedia(&out));
            for (size_t other = 0; other < std::size(media); ++other) {
                const bool expected = other == m && pair.offered != 0 && pair.accepted != 0;
                EXPECT_EQ(out.*media[other].flag, expected)
                    << "media " << m << " offered " << int{pair.offered} << " accepted "
                    << int{pair.accepted} << ", flag " << other;
            }
        }
    }
}

TEST_F(SessionPriTest, TheResumeOfferCarriesTheNegotiatedTerms) {
    uint8_t data[QUIL_PRI_RESUME_DATA_SIZE];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    edit([&](quil_pri_ctxt& ctxt) {
        ctxt.session_desc.resume_negotiated = 1;
        ctxt.session_desc.resume_timeout_s = 1200;
        ctxt.session_desc.resume_data_present = 1;
        std::memcpy(ctxt.session_desc.resume_data, data, sizeof data);
    });
    ResumeOffer offer;
    ASSERT_TRUE(priResumeOffer(&offer));
    EXPECT_TRUE(offer.negotiated);
    EXPECT_EQ(offer.timeoutSeconds, 1200u);
    EXPECT_TRUE(offer.dataPresent);
    EXPECT_EQ(0, std::memcmp(offer.data, data, sizeof data));

    edit([](quil_pri_ctxt& ctxt) {
        ctxt.session_desc.resume_negotiated = 0;
        ctxt.session_desc.resume_data_present = 0;
    });
    ASSERT_TRUE(priResumeOffer(&offer));
    EXPECT_FALSE(offer.negotiated);
    EXPECT_FALSE(offer.dataPresent);
}

TEST_F(SessionPriTest, AesGcmIsEnabledWithEitherKeyLength) {
    const struct {
        uint8_t gcm128, gcm256;
        bool any;
    } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
    for (const auto& c : cases) {
        edit([&](quil_pri_ctxt& ctxt) {
            ctxt.aes_gcm_128_enabled = c.gcm128;
            ctxt.aes_gcm_256_enabled = c.gcm256;
        });
        bool any = !c.any;
        ASSERT_TRUE(priAesGcmEnabled(&any));
        EXPECT_EQ(any, c.any) << int{c.gcm128} << " " << int{c.gcm256};
    }
}

// The texts are cut to fit their fields, terminator included; the ports are stored as given.
TEST_F(SessionPriTest, AddressNameAndPortsAreWrittenAndTextsCutToTheirFields) {
    const std::string longAddress(300, 'a');
    const std::string longName(300, 'n');
    EXPECT_EQ(priSetPeerAddress(longAddress), 0);
    priSetServerNameAndPort(longName, 4172);
    edit([&](quil_pri_ctxt& ctxt) {
        EXPECT_EQ(std::string(ctxt.peer_address), longAddress.substr(0, 255));
        EXPECT_EQ(std::string(ctxt.server_name), longName.substr(0, 255));
        EXPECT_EQ(ctxt.ssig_port, 4172);
    });
    EXPECT_EQ(priSetPeerAddress("10.1.2.3"), 0);
    priSetServerNameAndPort("host.example", 443);
    EXPECT_TRUE(priSetSsigPort(60443));
    edit([&](quil_pri_ctxt& ctxt) {
        EXPECT_STREQ(ctxt.peer_address, "10.1.2.3");
        EXPECT_STREQ(ctxt.server_name, "host.example");
        EXPECT_EQ(ctxt.ssig_port, 60443);
    });
}

TEST_F(SessionPriTest, ATagIsSetAsBrokeredOrDirect) {
    for (const bool brokered : {true, false}) {
        EXPECT_EQ(priSetTag("plain-tag", brokered), 0);
        edit([&](quil_pri_ctxt& ctxt) {
            EXPECT_STREQ(ctxt.received_tag, "plain-tag");
            EXPECT_EQ(ctxt.session_flags, brokered ? 1 : 0);
        });
    }
}

}  // namespace
}  // namespace vorna::session
