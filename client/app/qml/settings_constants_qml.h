#pragma once
// The QML singleton "SettingsConstants" of module "com.quillmar" 1.0: read-only key names and
// defaults of the settings the pre-session pages use.

#include <QObject>
#include <QString>

#include "client/app/page_settings_constants.h"
#include "client/app/qt_text.h"

class QJSEngine;
class QQmlEngine;

namespace vorna::app {

class SettingsConstants : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString toolbar READ toolbar CONSTANT)
    Q_PROPERTY(bool toolbarDefaultVal READ toolbarDefaultVal CONSTANT)
    Q_PROPERTY(QString translations READ translations CONSTANT)
    Q_PROPERTY(bool translationsDefaultVal READ translationsDefaultVal CONSTANT)
    Q_PROPERTY(QString inSessionTranslations READ inSessionTranslations CONSTANT)
    Q_PROPERTY(bool inSessionTranslationsDefaultVal READ inSessionTranslationsDefaultVal CONSTANT)
    Q_PROPERTY(QString highDPIMode READ highDPIMode CONSTANT)
    Q_PROPERTY(bool highDPIModeDefaultVal READ highDPIModeDefaultVal CONSTANT)
    Q_PROPERTY(QString qtScaling READ qtScaling CONSTANT)
    Q_PROPERTY(bool qtScalingDefaultVal READ qtScalingDefaultVal CONSTANT)
    Q_PROPERTY(QString debugWindow READ debugWindow CONSTANT)
    Q_PROPERTY(bool debugWindowDefaultVal READ debugWindowDefaultVal CONSTANT)
    Q_PROPERTY(bool debugWindowEnabled READ debugWindowEnabled CONSTANT)
    Q_PROPERTY(QString clientCheckingVersion READ clientCheckingVersion CONSTANT)
    Q_PROPERTY(bool clientCheckingVersionDefaultVal READ clientCheckingVersionDefaultVal CONSTANT)
    Q_PROPERTY(QString usbPersistence READ usbPersistence CONSTANT)
    Q_PROPERTY(bool usbPersistenceDefaultVal READ usbPersistenceDefaultVal CONSTANT)
    Q_PROPERTY(QString maxAudioOutputDevices READ maxAudioOutputDevices CONSTANT)
    Q_PROPERTY(int maxAudioOutputDevicesDefaultVal READ maxAudioOutputDevicesDefaultVal CONSTANT)
    Q_PROPERTY(QString maxAudioInputDevices READ maxAudioInputDevices CONSTANT)
    Q_PROPERTY(int maxAudioInputDevicesDefaultVal READ maxAudioInputDevicesDefaultVal CONSTANT)
    Q_PROPERTY(QString captureAudioPlayback READ captureAudioPlayback CONSTANT)
    Q_PROPERTY(bool captureAudioPlaybackDefaultVal READ captureAudioPlaybackDefaultVal CONSTANT)
    Q_PROPERTY(QString audioSamplePath READ audioSamplePath CONSTANT)
    Q_PROPERTY(QString keyboardCaptureFeature READ keyboardCaptureFeature CONSTANT)
    Q_PROPERTY(int keyboardCaptureFeatureDefaultVal READ keyboardCaptureFeatureDefaultVal CONSTANT)
    Q_PROPERTY(QString brokerProtocolGroup READ brokerProtocolGroup CONSTANT)
    Q_PROPERTY(QString brokeredDirectConnection READ brokeredDirectConnection CONSTANT)
    Q_PROPERTY(
        bool brokeredDirectConnectionDefaultVal READ brokeredDirectConnectionDefaultVal CONSTANT)
    Q_PROPERTY(QString healthSessionInfo READ healthSessionInfo CONSTANT)
    Q_PROPERTY(bool healthSessionInfoDefaultVal READ healthSessionInfoDefaultVal CONSTANT)
    Q_PROPERTY(QString asynchronousTargetLocator READ asynchronousTargetLocator CONSTANT)
    Q_PROPERTY(
        bool asynchronousTargetLocatorDefaultVal READ asynchronousTargetLocatorDefaultVal CONSTANT)

public:
    static constexpr char kModuleUri[] = "com.quillmar";
    static constexpr int kMajorVersion = 1;
    static constexpr int kMinorVersion = 0;
    static constexpr char kTypeName[] = "SettingsConstants";

    // The one object of the process; it outlives every QML engine and no engine deletes it.
    static SettingsConstants* instance();
    // The singleton provider QML calls; marks the object as owned by the program.
    static QObject* provide(QQmlEngine* engine, QJSEngine* scriptEngine);
    // Makes the singleton known to QML; call before loading pages.
    static int registerQmlType();

    QString toolbar() const { return toQString(page_settings::kToolbar); }
    bool toolbarDefaultVal() const { return page_settings::kToolbarDefault; }
    QString translations() const { return toQString(page_settings::kTranslations); }
    bool translationsDefaultVal() const { return page_settings::kTranslationsDefault; }
    QString inSessionTranslations() const {
        return toQString(page_settings::kInSessionTranslations);
    }
    bool inSessionTranslationsDefaultVal() const {
        return page_settings::kInSessionTranslationsDefault;
    }
    QString highDPIMode() const { return toQString(page_settings::kHighDPIMode); }
    bool highDPIModeDefaultVal() const { return page_settings::kHighDPIModeDefault; }
    QString qtScaling() const { return toQString(page_settings::kQtScaling); }
    bool qtScalingDefaultVal() const { return page_settings::kQtScalingDefault; }
    QString debugWindow() const { return toQString(page_settings::kDebugWindow); }
    bool debugWindowDefaultVal() const { return page_settings::kDebugWindowDefault; }
    bool debugWindowEnabled() const { return page_settings::kDebugWindowEnabled; }
    QString clientCheckingVersion() const {
        return toQString(page_settings::kClientCheckingVersion);
    }
    bool clientCheckingVersionDefaultVal() const {
        return page_settings::kClientCheckingVersionDefault;
    }
    QString usbPersistence() const { return toQString(page_settings::kUsbPersistence); }
    bool usbPersistenceDefaultVal() const { return page_settings::kUsbPersistenceDefault; }
    QString maxAudioOutputDevices() const {
        return toQString(page_settings::kMaxAudioOutputDevices);
    }
    int maxAudioOutputDevicesDefaultVal() const {
        return page_settings::kMaxAudioOutputDevicesDefault;
    }
    QString maxAudioInputDevices() const { return toQString(page_settings::kMaxAudioInputDevices); }
    int maxAudioInputDevicesDefaultVal() const {
        return page_settings::kMaxAudioInputDevicesDefault;
    }
    QString captureAudioPlayback() const { return toQString(page_settings::kCaptureAudioPlayback); }
    bool captureAudioPlaybackDefaultVal() const {
        return page_settings::kCaptureAudioPlaybackDefault;
    }
    QString audioSamplePath() const { return toQString(page_settings::kAudioSamplePath); }
    QString keyboardCaptureFeature() const {
        return toQString(page_settings::kKeyboardCaptureFeature);
    }
    int keyboardCaptureFeatureDefaultVal() const {
        return page_settings::kKeyboardCaptureFeatureDefault;
    }
    QString brokerProtocolGroup() const { return brokerProtocolGroup_; }
    QString brokeredDirectConnection() const {
        return toQString(page_settings::kBrokeredDirectConnection);
    }
    bool brokeredDirectConnectionDefaultVal() const {
        return page_settings::kBrokeredDirectConnectionDefault;
    }
    QString healthSessionInfo() const { return toQString(page_settings::kHealthSessionInfo); }
    bool healthSessionInfoDefaultVal() const { return page_settings::kHealthSessionInfoDefault; }
    QString asynchronousTargetLocator() const {
        return toQString(page_settings::kAsynchronousTargetLocator);
    }
    bool asynchronousTargetLocatorDefaultVal() const {
        return page_settings::kAsynchronousTargetLocatorDefault;
    }

private:
    SettingsConstants() : brokerProtocolGroup_(toQString(page_settings::kBrokerProtocolGroup)) {}
    QString brokerProtocolGroup_;
};

}  // namespace vorna::app
