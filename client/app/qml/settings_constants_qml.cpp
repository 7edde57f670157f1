#include "client/app/qml/settings_constants_qml.h"

#include <QQmlEngine>

namespace vorna::app {

SettingsConstants* SettingsConstants::instance() {
    // Made on first use (thread-safe), destroyed at process exit.
    static SettingsConstants constants;
    return &constants;
}

QObject* SettingsConstants::provide(QQmlEngine* /*engine*/, QJSEngine* /*scriptEngine*/) {
    SettingsConstants* constants = instance();
    QQmlEngine::setObjectOwnership(constants, QQmlEngine::CppOwnership);
    return constants;
}

int SettingsConstants::registerQmlType() {
    return qmlRegisterSingletonType<SettingsConstants>(kModuleUri, kMajorVersion, kMinorVersion,
                                                       kTypeName, &SettingsConstants::provide);
}

}  // namespace vorna::app
