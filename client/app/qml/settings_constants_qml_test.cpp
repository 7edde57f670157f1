#include "client/app/qml/settings_constants_qml.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <iterator>
#include <memory>

using vorna::app::SettingsConstants;

namespace {

class SettingsConstantsQmlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "settings_constants_qml_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        typeId_ = SettingsConstants::registerQmlType();
    }
    static void TearDownTestSuite() { app_.reset(); }

    static inline std::unique_ptr<QCoreApplication> app_;
    static inline int typeId_ = -1;
};

TEST_F(SettingsConstantsQmlTest, EveryEngineGetsTheSameObjectAndNoneDeletesIt) {
    ASSERT_GE(typeId_, 0);
    QObject* first = nullptr;
    {
        QQmlEngine engine;
        first = engine.singletonInstance<SettingsConstants*>(typeId_);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(engine.singletonInstance<SettingsConstants*>(typeId_), first);
        EXPECT_EQ(QQmlEngine::objectOwnership(first), QQmlEngine::CppOwnership);
    }
    QQmlEngine second;
    EXPECT_EQ(second.singletonInstance<SettingsConstants*>(typeId_), first);
    EXPECT_EQ(first, SettingsConstants::instance());
    EXPECT_EQ(first->property("toolbar").toString(), "enable_in_session_toolbar");  // still alive
}

TEST_F(SettingsConstantsQmlTest, PagesReadTheConstantsFromTheModule) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
        "import com.quillmar 1.0\n"
        "import QtQml 2.0\n"
        "QtObject {\n"
        "  property string key: SettingsConstants.keyboardCaptureFeature\n"
        "  property int fallback: SettingsConstants.keyboardCaptureFeatureDefaultVal\n"
        "  property string group: SettingsConstants.brokerProtocolGroup\n"
        "}\n",
        QUrl());
    std::unique_ptr<QObject> page(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    EXPECT_EQ(page->property("key").toString(), "enable_keyboard_capture_toggle_feature");
    EXPECT_EQ(page->property("fallback").toInt(), 1);
    EXPECT_EQ(page->property("group").toString(), "Vorna_Broker_Protocol");
}

TEST_F(SettingsConstantsQmlTest, ThirtyThreeReadOnlyConstantsInTableOrder) {
    const QMetaObject& meta = SettingsConstants::staticMetaObject;
    const int first = meta.propertyOffset();
    ASSERT_EQ(meta.propertyCount() - first, 33);
    for (int i = first; i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        EXPECT_TRUE(property.isConstant()) << property.name();
        EXPECT_FALSE(property.isWritable()) << property.name();
        EXPECT_FALSE(property.hasNotifySignal()) << property.name();
    }
    EXPECT_STREQ(meta.property(first).name(), "toolbar");
    EXPECT_STREQ(meta.property(first + 26).name(), "brokerProtocolGroup");
    EXPECT_STREQ(meta.property(first + 32).name(), "asynchronousTargetLocatorDefaultVal");

    SettingsConstants* constants = SettingsConstants::instance();
    EXPECT_FALSE(constants->setProperty("toolbar", "other"));
    EXPECT_EQ(constants->property("toolbar").toString(), "enable_in_session_toolbar");

    // Every property, in the order of the object's property table.
    struct Expected {
        const char* property;
        QVariant value;
    };
    const Expected values[] = {
        {"toolbar", "enable_in_session_toolbar"},
        {"toolbarDefaultVal", false},
        {"translations", "enable_miren_translations"},
        {"translationsDefaultVal", true},
        {"inSessionTranslations", "enable_in_session_translations"},
        {"inSessionTranslationsDefaultVal", false},
        {"highDPIMode", "enable_high_dpi_mode"},
        {"highDPIModeDefaultVal", false},
        {"qtScaling", "enable_qt_scaling"},
        {"qtScalingDefaultVal", false},
        {"debugWindow", "debug_window"},
        {"debugWindowDefaultVal", false},
        {"debugWindowEnabled", true},
        {"clientCheckingVersion", "enable_client_checking_version"},
        {"clientCheckingVersionDefaultVal", true},
        {"usbPersistence", "enable_usb_persistence"},
        {"usbPersistenceDefaultVal", false},
        {"maxAudioOutputDevices", "max_enabled_audio_output_devices"},
        {"maxAudioOutputDevicesDefaultVal", 0},
        {"maxAudioInputDevices", "max_enabled_audio_input_devices"},
        {"maxAudioInputDevicesDefaultVal", 0},
        {"captureAudioPlayback", "enable_capture_playback"},
        {"captureAudioPlaybackDefaultVal", false},
        {"audioSamplePath", "audio_sample_path"},
        {"keyboardCaptureFeature", "enable_keyboard_capture_toggle_feature"},
        {"keyboardCaptureFeatureDefaultVal", 1},
        {"brokerProtocolGroup", "Vorna_Broker_Protocol"},
        {"brokeredDirectConnection", "enable_brokered_direct_connection"},
        {"brokeredDirectConnectionDefaultVal", false},
        {"healthSessionInfo", "health_monitor_include_connection_info"},
        {"healthSessionInfoDefaultVal", false},
        {"asynchronousTargetLocator", "enable_asynchronous_target_locator"},
        {"asynchronousTargetLocatorDefaultVal", false},
    };
    for (size_t i = 0; i < std::size(values); ++i) {
        const Expected& v = values[i];
        EXPECT_STREQ(meta.property(first + static_cast<int>(i)).name(), v.property);
        const QVariant value = constants->property(v.property);
        EXPECT_EQ(value.userType(), v.value.userType()) << v.property;
        EXPECT_EQ(value, v.value) << v.property;
    }
}

}  // namespace
