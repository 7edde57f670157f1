// The library's session description record as the signalling open readies it from the PRI
// context.
#include "core/api/library_session_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "core/api/client_init_testing.h"
#include "core/api/pri.h"
#include "core/api/vorna_client.h"

namespace {

class LibrarySessionDescription : public ::testing::Test {
protected:
    void SetUp() override {
        auto params = vorna::api::testing::loggingInitParams(
            "library_session_description_test", 2, [](const vorna_client_log_record*, void*) {},
            nullptr);
        ASSERT_EQ(vorna_client_init(&params), 0);
    }
    void TearDown() override { vorna_client_exit(); }
};

// A signalling open that times out while neither AES-GCM cipher is enabled reports that a
// gateway may have closed the channel (cause 1031): the open tells the PRI context what this
// side enables, so that an unanswered open with AES on keeps its own cause.
TEST_F(LibrarySessionDescription, TheOfferTellsThePriContextWhichAesCiphersAreEnabled) {
    quil_pri_ctxt_lock();
    quil_pri_ctxt_get()->aes_gcm_128_enabled = 0;
    quil_pri_ctxt_get()->aes_gcm_256_enabled = 0;
    quil_pri_ctxt_unlock();

    vorna::api::offerFromPriContext();

    quil_pri_ctxt_lock();
    const uint8_t aes128 = quil_pri_ctxt_get()->aes_gcm_128_enabled;
    const uint8_t aes256 = quil_pri_ctxt_get()->aes_gcm_256_enabled;
    quil_pri_ctxt_unlock();
    EXPECT_EQ(aes128, 1);  // vorna.enable_aes_128_gcm, fixed at 1
    EXPECT_EQ(aes256, 1);  // vorna.enable_aes_256_gcm, fixed at 1
}

// A cleared record is empty for the next session, but the data manager still takes an SPI the
// host asks for: without the hook the media would keep a random SPI the host drops.
TEST_F(LibrarySessionDescription, ClearingTheRecordKeepsTheHookThatHandsTheSpiOn) {
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = *vorna::api::librarySessionDescription();
    auto* hook = description.set_external_aes_spi;
    void* hookContext = description.spi_context;
    description.spi_preference = 4096;
    description.local_ea_length = 12;
    quil_pri_ctxt_unlock();
    ASSERT_NE(hook, nullptr);

    vorna::api::clearSessionDescription();

    quil_pri_ctxt_lock();
    EXPECT_EQ(description.spi_preference, 0u);
    EXPECT_EQ(description.local_ea_length, 0u);
    EXPECT_EQ(description.set_external_aes_spi, hook);
    EXPECT_EQ(description.spi_context, hookContext);
    quil_pri_ctxt_unlock();
}

// The host's answer decides whether a loss is resumed: its retry time-out and subsession tag
// reach the PRI context, where the session looks for them once signalling is open.
TEST_F(LibrarySessionDescription, TheAnswersRetryTimeoutAndSubsessionTagReachThePriContext) {
    struct Case {
        const char* name;
        uint8_t timeoutPresent;
        uint32_t timeout;
        uint8_t stagPresent;
        bool negotiated;
    };
    const Case cases[] = {
        {"time-out and tag", 1, 1200, 1, true},
        {"time-out without tag", 1, 1200, 0, true},
        {"no time-out", 0, 1200, 1, false},
        {"a time-out of zero", 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quil_pri_ctxt_lock();
        quil_interop_ctxt& agreed = vorna::api::librarySessionDescription()->negotiated;
        agreed.retry_timeout_present = c.timeoutPresent;
        agreed.retry_timeout = c.timeout;
        agreed.stag_present = c.stagPresent;
        for (size_t i = 0; i < sizeof agreed.stag; ++i)
            agreed.stag[i] = static_cast<uint8_t>(i + 1);
        quil_pri_session_desc& desc = quil_pri_ctxt_get()->session_desc;
        std::memset(desc.resume_data, 0xEE, sizeof desc.resume_data);  // an earlier session's
        quil_pri_ctxt_unlock();

        vorna::api::negotiatedToPriContext();

        quil_pri_ctxt_lock();
        EXPECT_EQ(desc.resume_negotiated != 0, c.negotiated);
        EXPECT_EQ(desc.resume_timeout_s, c.negotiated ? c.timeout : 0u);
        EXPECT_EQ(desc.resume_data_present, c.stagPresent);
        EXPECT_EQ(desc.resume_data[0], c.stagPresent ? 1 : 0);
        EXPECT_EQ(desc.resume_data[31], c.stagPresent ? 32 : 0);
        quil_pri_ctxt_unlock();
    }
}

// The offer carries this side's advertisement when it fits the record's 1000 bytes, and none
// otherwise: a cut one would not decode at the host.
TEST_F(LibrarySessionDescription, TheOfferCarriesTheAdvertisementOnlyWhenItFits) {
    const struct {
        uint32_t size;
        uint32_t offered;
    } cases[] = {{0, 0},
                 {999, 999},
                 {QUIL_VSDP_EA_SIZE, QUIL_VSDP_EA_SIZE},
                 {QUIL_VSDP_EA_SIZE + 1, 0},
                 {QUIL_PRI_ENDPOINT_AD_SIZE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        quil_pri_ctxt_lock();
        quil_pri_ctxt* context = quil_pri_ctxt_get();
        std::memset(context->endpoint_ad, 0xA5, sizeof context->endpoint_ad);
        context->endpoint_ad_size = c.size;
        quil_vsdp_session& description = *vorna::api::librarySessionDescription();
        std::memset(description.local_ea, 0, sizeof description.local_ea);
        description.local_ea_length = 77;  // an earlier offer's
        quil_pri_ctxt_unlock();

        vorna::api::offerFromPriContext();

        quil_pri_ctxt_lock();
        EXPECT_EQ(description.local_ea_length, c.offered);
        EXPECT_EQ(description.local_ea[0], c.offered != 0 ? 0xA5 : 0);
        EXPECT_EQ(description.local_ea[QUIL_VSDP_EA_SIZE - 1],
                  c.offered == QUIL_VSDP_EA_SIZE ? 0xA5 : 0);
        quil_pri_ctxt_unlock();
    }
}

// Each media type is in use when this side offered it and the answer both has and enables it;
// the answer read, the copy of the broker's key is wiped.
TEST_F(LibrarySessionDescription, TheAnswerTellsThePriContextWhichMediaAreOfferedAndAccepted) {
    using Pair = quil_pri_media_pair quil_pri_session_desc::*;
    const struct {
        const char* name;
        uint32_t media;
        Pair pair;
    } media[] = {{"usb", QUIL_VSDP_MEDIA_USB, &quil_pri_session_desc::usb},
                 {"kmp", QUIL_VSDP_MEDIA_KMP, &quil_pri_session_desc::kmp},
                 {"video", QUIL_VSDP_MEDIA_VIDEO, &quil_pri_session_desc::imaging},
                 {"audio", QUIL_VSDP_MEDIA_AUDIO, &quil_pri_session_desc::audio},
                 {"ddc", QUIL_VSDP_MEDIA_DDC, &quil_pri_session_desc::ddc},
                 {"vchan", QUIL_VSDP_MEDIA_VCHAN, &quil_pri_session_desc::vchan},
                 {"collaboration", QUIL_VSDP_MEDIA_COLLABORATION, &quil_pri_session_desc::collab}};
    // Present and enabled; no encodings.
    const auto mediaOf = [](uint8_t present, uint8_t enable) {
        quil_vsdp_media media{};
        media.present = present;
        media.enable = enable;
        return media;
    };
    const struct {
        const char* name;
        quil_vsdp_media offered;
        quil_vsdp_media answered;
        quil_pri_media_pair expected;
    } cases[] = {
        {"offered and accepted", mediaOf(1, 1), mediaOf(1, 1), {1, 1}},
        {"answered but not enabled", mediaOf(1, 1), mediaOf(1, 0), {1, 0}},
        {"enabled but not present in the answer", mediaOf(1, 1), mediaOf(0, 1), {1, 0}},
        {"offered but not enabled", mediaOf(1, 0), mediaOf(1, 1), {0, 1}},
    };
    for (const auto& m : media) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            quil_pri_ctxt_lock();
            quil_vsdp_session& description = *vorna::api::librarySessionDescription();
            std::memset(description.local.media, 0, sizeof description.local.media);
            std::memset(description.negotiated.media, 0, sizeof description.negotiated.media);
            description.local.media[m.media] = c.offered;
            description.negotiated.media[m.media] = c.answered;
            std::memset(description.broker_key, 0x5C, sizeof description.broker_key);
            description.broker_key_present = 1;
            quil_pri_ctxt_unlock();

            vorna::api::negotiatedToPriContext();

            quil_pri_ctxt_lock();
            const quil_pri_session_desc& desc = quil_pri_ctxt_get()->session_desc;
            for (const auto& other : media) {
                const quil_pri_media_pair got = desc.*other.pair;
                const quil_pri_media_pair want =
                    other.media == m.media ? c.expected : quil_pri_media_pair{0, 0};
                EXPECT_EQ(got.offered, want.offered) << other.name;
                EXPECT_EQ(got.accepted, want.accepted) << other.name;
            }
            EXPECT_EQ(description.broker_key_present, 0);
            EXPECT_EQ(description.broker_key[0], 0);
            EXPECT_EQ(description.broker_key[sizeof description.broker_key - 1], 0);
            quil_pri_ctxt_unlock();
        }
    }
}

// An offer takes the broker's key when there is one; without one, a key an earlier offer left
// in the record (its answer never came) is wiped, not carried into this session.
TEST_F(LibrarySessionDescription, AnOfferWithoutABrokerKeyWipesTheOneAnEarlierOfferLeft) {
    ASSERT_FALSE(quil_pri_has_broker_session_key());
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = *vorna::api::librarySessionDescription();
    std::memset(description.broker_key, 0x42, sizeof description.broker_key);
    description.broker_key_present = 1;
    quil_pri_ctxt_unlock();

    vorna::api::offerFromPriContext();

    quil_pri_ctxt_lock();
    EXPECT_EQ(description.broker_key_present, 0);
    EXPECT_TRUE(std::all_of(std::begin(description.broker_key), std::end(description.broker_key),
                            [](uint8_t byte) { return byte == 0; }));
    quil_pri_ctxt_unlock();

    uint8_t key[QUIL_PRI_BROKER_SESSION_KEY_SIZE];
    std::memset(key, 0x77, sizeof key);
    ASSERT_EQ(quil_pri_client_set_broker_session_key(key, sizeof key), 0);
    vorna::api::offerFromPriContext();
    quil_pri_ctxt_lock();
    EXPECT_EQ(description.broker_key_present, 1);
    EXPECT_EQ(std::memcmp(description.broker_key, key, sizeof key), 0);
    quil_pri_ctxt_unlock();
}

}  // namespace
