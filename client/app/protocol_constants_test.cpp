#include <gtest/gtest.h>

#include "client/app/broker_protocol_settings.h"
#include "client/app/client_constants.h"
#include "client/app/connection_uri_schemes.h"
#include "client/app/settings_manager.h"
#include "client/app/settings_test_support.h"

using namespace vorna::app;

TEST(ConnectionUriSchemes, MatchWhateverTheLetterCase) {
    struct Case {
        std::string_view argument;
        std::string_view scheme;
    };
    const Case cases[] = {
        {"vorna://host?x=1", "vorna://"},
        {"VORNA://host", "vorna://"},
        {"File:Vorna://host", "file:vorna://"},
        {"Quillmar-Vorna://connect", "quillmar-vorna://"},
        {"vorna://", "vorna://"},
        {"QUILLMAR-VORNA://connect", "quillmar-vorna://"},
        {"vorna:/", ""},
        {"vorna:/host", ""},
        {"file:quillmar-vorna://host", ""},
        {" vorna://host", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connectionUriSchemeOf(c.argument), c.scheme) << c.argument;
    }
    EXPECT_EQ(kQuillmarVornaUriScheme.size(), 17u);
    EXPECT_EQ(kFileVornaUriScheme.size(), 13u);
}

TEST(BrokerProtocolVersions, OfferedVersionsFollowTheTwoFlags) {
    const std::vector<int32_t> given{0x0100, 0x0300, 0x0201, 0x0200};
    using broker_protocol::offeredVersions;
    EXPECT_EQ(offeredVersions(given, {false, true}), given);
    EXPECT_EQ(offeredVersions(given, {false, false}), given);
    EXPECT_EQ(offeredVersions(given, {true, false}),
              (std::vector<int32_t>{0x0100, 0x0300, 0x0201, 0x0200, 0x0202}));
    EXPECT_EQ(offeredVersions(given, {true, true}), (std::vector<int32_t>{0x0300, 0x0202}));
    EXPECT_EQ(offeredVersions({}, {true, true}), (std::vector<int32_t>{0x0202}));
}

using BrokerProtocolSettings = settings_testing::SettingsTest;

TEST_F(BrokerProtocolSettings, FlagsComeFromTheBrokerProtocolGroup) {
    SettingsManager settings(options());

    auto flags = broker_protocol::readVersion22Flags(settings);
    EXPECT_TRUE(flags.enabled);
    EXPECT_FALSE(flags.required);

    settings.setValue(broker_protocol::kRequireVersion22Key, true);
    flags = broker_protocol::readVersion22Flags(settings);
    EXPECT_TRUE(flags.enabled);  // absent: on
    EXPECT_EQ(broker_protocol::offeredVersions({0x0201, 0x0203}, flags),
              (std::vector<int32_t>{0x0203, 0x0202}));

    settings.setValue(broker_protocol::kEnableVersion22Key, false);
    flags = broker_protocol::readVersion22Flags(settings);
    EXPECT_EQ(broker_protocol::offeredVersions({0x0201}, flags), (std::vector<int32_t>{0x0201}));

    QSettings raw(settings.fileName(), QSettings::IniFormat);
    EXPECT_EQ(raw.value("Vorna_Broker_Protocol/require_version_2_2").toBool(), true);
    EXPECT_EQ(raw.value("Vorna_Broker_Protocol/enable_version_2_2").toBool(), false);
}

TEST(ClientConstants, BrandingFormatsHaveNoEntryForOne) {
    EXPECT_EQ(brandingImageFormatName(0), "PNG");
    EXPECT_EQ(brandingImageFormatName(1), "");
    EXPECT_EQ(brandingImageFormatName(2), "JPEG");
    EXPECT_EQ(brandingImageFormatName(3), "INVALID");
    EXPECT_EQ(brandingImageFormatName(4), "");
}

TEST(ClientConstants, FixedTextsOthersTakeAsGiven) {
    EXPECT_EQ(kVornaUriScheme, "vorna://");
    EXPECT_EQ(kVornaUriScheme.size(), 8u);
    EXPECT_EQ(kFileVornaUriScheme, "file:vorna://");
    EXPECT_EQ(kQuillmarVornaUriScheme, "quillmar-vorna://");
    EXPECT_EQ(broker_protocol::kVersionText, "2.1");
    for (const SettingsKey* key :
         {&broker_protocol::kEnableVersion22Key, &broker_protocol::kRequireVersion22Key}) {
        ASSERT_EQ(key->groups().size(), 1u);
        EXPECT_EQ(key->groups()[0], "Vorna_Broker_Protocol");
    }
    EXPECT_EQ(broker_protocol::kEnableVersion22Key.name(), "enable_version_2_2");
    EXPECT_EQ(broker_protocol::kRequireVersion22Key.name(), "require_version_2_2");
    EXPECT_EQ(kScreenInfoContextProperty, "screenInfo");
    EXPECT_EQ(kSwiftVersionContextProperty, "swiftVersion");
    EXPECT_STREQ(kUseDdcDefaultLogText, "Use quil_ddc default: 1");
    EXPECT_TRUE(kEmptyText.empty());
}
