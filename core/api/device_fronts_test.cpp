// USB, audio and smart-card fronts: argument checks, forwarding and result conversion.
#include "core/api/device_fronts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/front_managers_fake.h"
#include "core/api/input_senders.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

class DeviceFrontsTest : public ::testing::Test {
protected:
    FakeFrontManagers managers_;
};

// ---- USB ---------------------------------------------------------------------------------------

TEST_F(DeviceFrontsTest, UsbSwitchesAndQueriesReachTheManager) {
    vorna_client_usb_enable(5);
    EXPECT_TRUE(managers_.usb.enabled);
    vorna_client_usb_enable(0);
    EXPECT_FALSE(managers_.usb.enabled);
    managers_.usb.available = true;
    EXPECT_EQ(vorna_client_usb_is_available(), 1);
    EXPECT_EQ(vorna_client_usb_protocol_is_activated(), 0);
    managers_.usb.claimResult = QUIL_ERR_FAILURE;
    EXPECT_EQ(vorna_client_usb_device_claim(17), QUIL_ERR_FAILURE);
    EXPECT_EQ(vorna_client_usb_device_release(17), 0);
    EXPECT_EQ(managers_.usb.claimed, std::vector<uint32_t>{17});
    vorna_client_usb_set_show_hid(0x1FE);
    EXPECT_EQ(vorna_client_usb_get_show_hid(), 0xFEu) << "the low byte is kept";
    vorna_client_usb_autofwd_smartcard(true);
    EXPECT_TRUE(managers_.usb.smartCard);
}

TEST_F(DeviceFrontsTest, AutoForwardKeepsTheFirstTwentyRules) {
    std::vector<uint16_t> vendors(25), products(25);
    for (uint16_t i = 0; i < 25; ++i) {
        vendors[i] = uint16_t(0x1000 + i);
        products[i] = uint16_t(0x2000 + i);
    }
    EXPECT_EQ(vorna_client_usb_configuration(1, vendors.data(), products.data(), 25), 0);
    EXPECT_TRUE(managers_.usb.autoForward);
    ASSERT_EQ(managers_.usb.rules.size(), 20u);
    EXPECT_EQ(managers_.usb.rules[19].vendorId, 0x1013);
    EXPECT_EQ(managers_.usb.rules[19].productId, 0x2013);
}

TEST_F(DeviceFrontsTest, BlockListsAreClearedReplacedOrRefused) {
    using Setter = int32_t (*)(const vorna_client_usb_id_pair*, uint32_t);
    struct Case {
        Setter set;
        std::vector<UsbIdPair>* list;
        int* calls;
    };
    const vorna_client_usb_id_pair pairs[] = {{0x046D, 0xC52B}, {0x1050, 0x0407}};
    for (const Case& c :
         {Case{vorna_client_usb_set_blacklist, &managers_.usb.blacklist,
               &managers_.usb.blacklistCalls},
          Case{vorna_client_usb_set_local_termination_blacklist, &managers_.usb.localBlacklist,
               &managers_.usb.localBlacklistCalls}}) {
        EXPECT_EQ(c.set(nullptr, 3), QUIL_ERR_FAILURE);
        EXPECT_EQ(*c.calls, 0) << "nothing changes";
        EXPECT_EQ(c.list->size(), 1u);
        EXPECT_EQ(c.set(pairs, 2), 0);
        ASSERT_EQ(c.list->size(), 2u);
        EXPECT_EQ((*c.list)[1].productId, 0x0407);
        EXPECT_EQ(c.set(nullptr, 0), 0);
        EXPECT_TRUE(c.list->empty());
    }
}

// ---- audio -------------------------------------------------------------------------------------

TEST_F(DeviceFrontsTest, AudioFrontsForwardAndPassResultsBack) {
    EXPECT_EQ(vorna_client_audio_enable_device(1), 0);
    EXPECT_EQ(vorna_client_audio_disable_device(2), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(vorna_client_audio_is_av_lock_available());
    EXPECT_EQ(vorna_client_audio_max_number_input_devices(), 2);
    EXPECT_EQ(vorna_client_audio_max_number_output_devices(), 3);
    EXPECT_EQ(vorna_client_audio_timestamp_get(), 123456789u);
    managers_.audio.client = false;
    EXPECT_EQ(vorna_client_audio_timestamp_get(), 0u);
}

TEST_F(DeviceFrontsTest, TheEnabledListIsFilledInPlaceOrLeftAloneWithoutAnAudioClient) {
    std::vector<uint8_t> list(kAudioDeviceListBytes, 0);
    EXPECT_EQ(vorna_client_audio_get_enabled_device_list(list.data()), list.data());
    EXPECT_EQ(list[2047], 0xA5);
    managers_.audio.client = false;
    std::fill(list.begin(), list.end(), 0);
    EXPECT_EQ(vorna_client_audio_get_enabled_device_list(list.data()), list.data());
    EXPECT_EQ(list[0], 0);
}

TEST_F(DeviceFrontsTest, TheInitialListIsCopied) {
    std::vector<uint8_t> list(kAudioDeviceListBytes, 0x3C);
    vorna_client_audio_set_initial_device_list(list.data());
    list.assign(list.size(), 0);
    EXPECT_EQ(managers_.audio.initial[2047], 0x3C);
}

// ---- smart card --------------------------------------------------------------------------------

TEST_F(DeviceFrontsTest, TheResourceManagersOwnCodesAreConvertedOnce) {
    struct Case {
        IccResult given;
        uint32_t returned;
    };
    const Case cases[] = {
        {{0x80100051, true}, 0x80100065},
        {{0x80100065, true}, 0x80100066},
        {{0x80100066, true}, 0x80100067},
        {{0x80100067, true}, 0x80100068},
        {{0x80100068, true}, 0x80100069},
        {{0x80100069, true}, 0x8010006A},
        {{0x8010006A, true}, 0x8010006A},
        {{0x80100004, true}, 0x80100004},
        {{0, true}, 0},
        // Smart-card API codes the manager passed on are already the application's codes.
        {{0x80100065, false}, 0x80100065},
        {{0x80100066, false}, 0x80100066},
        {{0x80100069, false}, 0x80100069},
    };
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    for (const Case& c : cases) {
        managers_.icc.next = c.given;
        EXPECT_EQ(vorna_client_scard_cancel(context), c.returned) << std::hex << c.given.code;
    }
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

// The context's own questions go to the manager with the context's value, and come back
// converted as every other smart-card result.
TEST_F(DeviceFrontsTest, ContextQuestionsCarryTheContextsValueAndConvertTheAnswer) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    char readers[16] = {};
    uint32_t length = sizeof readers;
    vorna_client_scard_reader_state states[2] = {};
    struct Case {
        const char* call;
        std::function<uint32_t()> ask;
    };
    const Case cases[] = {
        {"valid 192", [&] { return vorna_client_scard_is_valid_context(context); }},
        {"list 192", [&] { return vorna_client_scard_list_readers(context, readers, &length); }},
        {"status_change 192 250 2",
         [&] { return vorna_client_scard_get_status_change(context, 250, states, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        managers_.icc.calls.clear();
        managers_.icc.next = {0x80100069, true};
        EXPECT_EQ(c.ask(), 0x8010006Au);
        EXPECT_EQ(managers_.icc.calls, std::vector<std::string>{c.call});
    }
    EXPECT_EQ(vorna_client_scard_is_valid_context(nullptr), VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST_F(DeviceFrontsTest, HandlesCarryTheManagersValuesAndAreFreedWhateverTheResult) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(2, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    uint32_t protocol = 0;
    ASSERT_EQ(vorna_client_scard_connect(context, "Reader 0", 2, 3, &card, &protocol, 1), 0);
    EXPECT_EQ(protocol, 2u);
    uint32_t count = 0;
    EXPECT_EQ(vorna_client_scard_csp_get_certificate_count(card, &count), 0);
    EXPECT_EQ(count, 2u);
    managers_.icc.next = {0x80100069, true};
    EXPECT_EQ(vorna_client_scard_disconnect(card, 1, 0), 0x8010006Au);
    managers_.icc.next = {0x80100003, false};
    EXPECT_EQ(vorna_client_scard_release_context(context), 0x80100003u);
    EXPECT_EQ(managers_.icc.calls,
              (std::vector<std::string>{"establish 2", "connect 192 Reader 0 2 3 1", "count 202 7",
                                        "disconnect 202 1 0", "release 192"}));
}

TEST_F(DeviceFrontsTest, EnumerationsOutsideTheirRangeArePassedAsAllBitsSet) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(3, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 5, 1, &card, nullptr, 0), 0);
    EXPECT_EQ(vorna_client_scard_reconnect(card, 0, 1, 4, nullptr, 0), 0);
    const uint8_t hash[4] = {};
    uint8_t signature[8] = {};
    uint32_t signatureLength = sizeof signature;
    EXPECT_EQ(vorna_client_scard_csp_sign_data(card, 0, 0, 7, hash, sizeof hash, signature,
                                               &signatureLength),
              0);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 9, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
    EXPECT_EQ(managers_.icc.calls,
              (std::vector<std::string>{"establish 4294967295", "connect 192 R 4294967295 1 0",
                                        "reconnect 202 4294967295 4294967295 0", "sign 202 7",
                                        "disconnect 202 4294967295 0", "release 192"}));
}

// The resource manager stops the process on a hash type above 7 or a missing pointer.
TEST_F(DeviceFrontsTest, ASignatureWithAnUnknownAlgorithmOrAMissingBufferIsRefusedBeforeAnyCall) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 0), 0);
    const uint8_t hash[4] = {};
    uint8_t signature[8] = {};
    uint32_t length = sizeof signature;
    struct Case {
        const char* what;
        uint32_t algorithm;
        const uint8_t* data;
        uint8_t* out;
        uint32_t* outLength;
    };
    const size_t calls = managers_.icc.calls.size();
    for (const Case& c : {Case{"algorithm 8", 8, hash, signature, &length},
                          Case{"algorithm -1", 0xFFFFFFFF, hash, signature, &length},
                          Case{"no data", 0, nullptr, signature, &length},
                          Case{"no output", 0, hash, nullptr, &length},
                          Case{"no output length", 0, hash, signature, nullptr}}) {
        EXPECT_EQ(vorna_client_scard_csp_sign_data(card, 0, 0, c.algorithm, c.data, sizeof hash,
                                                   c.out, c.outLength),
                  VORNA_SCARD_E_INVALID_PARAMETER)
            << c.what;
    }
    EXPECT_EQ(managers_.icc.calls.size(), calls);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST_F(DeviceFrontsTest, FlagsOfTwoOrMoreAreRefusedBeforeAnyCall) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    EXPECT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 2),
              VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(card, nullptr);
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 1), 0);
    EXPECT_EQ(vorna_client_scard_reconnect(card, 1, 1, 0, nullptr, 7),
              VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0xFFFFFFFF), VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 1), 0) << "the refused call kept the handle";
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
    EXPECT_EQ(managers_.icc.calls, (std::vector<std::string>{"establish 0", "connect 192 R 1 1 1",
                                                             "disconnect 202 0 1", "release 192"}));
}

TEST_F(DeviceFrontsTest, NullOutputsAreRefusedBeforeAnyCall) {
    vorna_client_scard_context_handle context = nullptr;
    EXPECT_EQ(vorna_client_scard_establish_context(0, nullptr), VORNA_SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    EXPECT_EQ(vorna_client_scard_connect(context, "R", 1, 1, nullptr, nullptr, 0),
              VORNA_SCARD_E_INVALID_PARAMETER);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 0), 0);
    const size_t calls = managers_.icc.calls.size();
    EXPECT_EQ(vorna_client_scard_status(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(vorna_client_scard_csp_get_certificate(card, 0, nullptr, nullptr, nullptr, nullptr),
              VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(vorna_client_scard_csp_verify(card, 0, nullptr, 0, nullptr, nullptr, nullptr),
              VORNA_SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(managers_.icc.calls.size(), calls);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

// The resource manager stops the process on any of these missing.
TEST_F(DeviceFrontsTest, ACertificateReadWithoutEveryOutputIsRefusedBeforeAnyCall) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 0), 0);
    uint8_t buffer[16] = {};
    uint32_t length = sizeof buffer, keyBits = 0, kind = 0;
    struct Case {
        const char* missing;
        uint8_t* buffer;
        uint32_t* length;
        uint32_t* keyBits;
        uint32_t* kind;
    };
    const size_t calls = managers_.icc.calls.size();
    for (const Case& c : {Case{"buffer", nullptr, &length, &keyBits, &kind},
                          Case{"length", buffer, nullptr, &keyBits, &kind},
                          Case{"key size", buffer, &length, nullptr, &kind},
                          Case{"kind", buffer, &length, &keyBits, nullptr}}) {
        EXPECT_EQ(
            vorna_client_scard_csp_get_certificate(card, 0, c.buffer, c.length, c.keyBits, c.kind),
            VORNA_SCARD_E_INVALID_PARAMETER)
            << c.missing;
    }
    EXPECT_EQ(managers_.icc.calls.size(), calls);
    EXPECT_EQ(vorna_client_scard_csp_get_certificate(card, 0, buffer, &length, &keyBits, &kind), 0);
    EXPECT_EQ(managers_.icc.calls.size(), calls + 1);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST_F(DeviceFrontsTest, OutputsAreStoredOnlyOnSuccess) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 0), 0);
    uint32_t state = 99, kind = 99, verified = 99;
    EXPECT_EQ(vorna_client_scard_status(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(state, 4u);
    managers_.icc.cardState = 9;
    EXPECT_EQ(vorna_client_scard_status(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(state, 0xFFFFFFFFu) << "a state outside 0..6";
    uint8_t certificate[16] = {};
    uint32_t length = sizeof certificate, keyBits = 0;
    EXPECT_EQ(
        vorna_client_scard_csp_get_certificate(card, 1, certificate, &length, &keyBits, &kind), 0);
    EXPECT_EQ(kind, 5u);
    managers_.icc.next = {0x8010006B, false};
    EXPECT_EQ(vorna_client_scard_csp_verify(card, 0, nullptr, 4, &verified, nullptr, nullptr),
              0x8010006Bu);
    EXPECT_EQ(verified, 99u);
    EXPECT_EQ(vorna_client_scard_csp_verify(card, 0, nullptr, 4, &verified, nullptr, nullptr), 0u);
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST_F(DeviceFrontsTest, AManagerThatThrowsGivesAFailureResultInsteadOfAnException) {
    managers_.usb.throwOnClaim = true;
    EXPECT_EQ(vorna_client_usb_device_claim(1), QUIL_ERR_NO_MEMORY);
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    managers_.icc.throwOnCancel = true;
    EXPECT_EQ(vorna_client_scard_cancel(context), 0x80100001u) << "SCARD_F_INTERNAL_ERROR";
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST_F(DeviceFrontsTest, AutoForwardIsOnForAnyNonZeroValue) {
    const uint16_t vendor = 0x1000, product = 0x2000;
    for (const auto& [enable, on] :
         {std::pair{2, true}, std::pair{0, false}, std::pair{-1, true}}) {
        EXPECT_EQ(vorna_client_usb_configuration(enable, &vendor, &product, 1), 0);
        EXPECT_EQ(managers_.usb.autoForward, on) << enable;
    }
}

// The last listed value of each enumeration passes unchanged.
TEST_F(DeviceFrontsTest, TheLastListedValueOfEachEnumerationPassesUnchanged) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(2, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 3, 1, &card, nullptr, 1), 0);
    EXPECT_EQ(vorna_client_scard_reconnect(card, 3, 1, 3, nullptr, 1), 0);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 3, 1), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
    EXPECT_EQ(managers_.icc.calls,
              (std::vector<std::string>{"establish 2", "connect 192 R 3 1 1", "reconnect 202 3 3 1",
                                        "disconnect 202 3 1", "release 192"}));
}

TEST_F(DeviceFrontsTest, ACertificateKindIsStoredOnlyOnSuccess) {
    vorna_client_scard_context_handle context = nullptr;
    ASSERT_EQ(vorna_client_scard_establish_context(0, &context), 0);
    vorna_client_scard_card_handle card = nullptr;
    ASSERT_EQ(vorna_client_scard_connect(context, "R", 1, 1, &card, nullptr, 0), 0);
    uint8_t certificate[16] = {};
    uint32_t length = sizeof certificate, keyBits = 0, kind = 99;
    managers_.icc.next = {0x8010006B, false};
    EXPECT_EQ(
        vorna_client_scard_csp_get_certificate(card, 1, certificate, &length, &keyBits, &kind),
        0x8010006Bu);
    EXPECT_EQ(kind, 99u);
    EXPECT_EQ(vorna_client_scard_disconnect(card, 0, 0), 0);
    EXPECT_EQ(vorna_client_scard_release_context(context), 0);
}

TEST(DeviceFrontsStandInTest, WithoutAResourceManagerEveryCallAnswersNoService) {
    vorna_client_scard_context_handle context = nullptr;
    EXPECT_EQ(vorna_client_scard_establish_context(0, &context), 0x8010001Du);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(vorna_client_usb_device_claim(1), QUIL_ERR_FAILURE);
    EXPECT_EQ(vorna_client_audio_timestamp_get(), 0u);
}

// Without USB and audio managers each query and request answers as a manager that never
// started; the settings are taken and the lists left as the application had them.
TEST(DeviceFrontsStandInTest, WithoutUsbAndAudioManagersEveryCallAnswersNotStarted) {
    struct Answer {
        const char* call;
        std::function<int64_t()> make;
        int64_t expected;
    };
    const uint16_t vendors[] = {0x046D};
    const uint16_t products[] = {0xC52B};
    const vorna_client_usb_id_pair pairs[] = {{0x046D, 0xC52B}};
    const Answer answers[] = {
        {"usb_is_available", [] { return vorna_client_usb_is_available(); }, 0},
        {"usb_protocol_is_activated", [] { return vorna_client_usb_protocol_is_activated(); }, 0},
        {"usb_device_release", [] { return vorna_client_usb_device_release(1); }, QUIL_ERR_FAILURE},
        {"usb_configuration",
         [&] { return vorna_client_usb_configuration(1, vendors, products, 1); }, QUIL_OK},
        {"usb_set_blacklist", [&] { return vorna_client_usb_set_blacklist(pairs, 1); }, QUIL_OK},
        {"usb_set_local_termination_blacklist",
         [&] { return vorna_client_usb_set_local_termination_blacklist(pairs, 1); }, QUIL_OK},
        {"audio_enable_device", [] { return vorna_client_audio_enable_device(0); },
         QUIL_ERR_NOT_INIT},
        {"audio_disable_device", [] { return vorna_client_audio_disable_device(0); },
         QUIL_ERR_NOT_INIT},
        {"audio_is_av_lock_available", [] { return vorna_client_audio_is_av_lock_available(); }, 0},
        {"audio_max_number_input_devices",
         [] { return vorna_client_audio_max_number_input_devices(); }, 0},
        {"audio_max_number_output_devices",
         [] { return vorna_client_audio_max_number_output_devices(); }, 0},
    };
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.make(), answer.expected) << answer.call;
    }
    vorna_client_usb_enable(0);
    vorna_client_usb_autofwd_smartcard(true);
    std::vector<uint8_t> initial(kAudioDeviceListBytes, 0x3C);
    vorna_client_audio_set_initial_device_list(initial.data());
    std::vector<uint8_t> list(kAudioDeviceListBytes, 0x5A);
    EXPECT_EQ(vorna_client_audio_get_enabled_device_list(list.data()), list.data());
    EXPECT_EQ(list, std::vector<uint8_t>(kAudioDeviceListBytes, 0x5A));
    vorna_client_usb_enable(1);
    vorna_client_usb_autofwd_smartcard(false);
}

// Settings an application gives before the USB manager runs are kept for it to read.
TEST(DeviceFrontsStandInTest, WithoutAUsbManagerTheShowHidSettingIsKept) {
    vorna_client_usb_set_show_hid(7);
    EXPECT_EQ(vorna_client_usb_get_show_hid(), 7u);
    vorna_client_usb_set_show_hid(0);
    EXPECT_EQ(vorna_client_usb_get_show_hid(), 0u);
}

// Without a keyboard/mouse manager the negotiated capabilities cannot be read.
TEST(DeviceFrontsStandInTest, WithoutAKeyboardMouseManagerTheTouchStateIsUnknown) {
    EXPECT_EQ(vorna_client_touch_input_state_get(), 0);
}

// The plug-in folder waits here for the loader; a null folder leaves it empty.
TEST(DeviceFrontsStandInTest, WithoutSessionServicesANullPluginFolderLeavesItEmpty) {
    sessionServices().setPluginPath("/opt/plugins/");
    EXPECT_EQ(sessionServices().pluginPath(), "/opt/plugins/");
    sessionServices().setPluginPath(nullptr);
    EXPECT_EQ(sessionServices().pluginPath(), "");
}

}  // namespace
}  // namespace vorna::api
