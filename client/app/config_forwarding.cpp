#include "client/app/config_forwarding.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace vorna::app {

bool argumentEquals(const QStringList& arguments, int index, const QString& text) {
    return index >= 0 && index < arguments.size() && arguments.at(index) == text;
}

int forwardConfigCommand(const QString& program, const QStringList& arguments,
                         std::chrono::milliseconds limit) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, arguments.mid(2));
    if (!tool.waitForStarted()) return 0;
    if (!tool.waitForFinished(static_cast<int>(limit.count()))) {
        tool.kill();
        tool.waitForFinished();
        return 0;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : 0;
}

QString configToolPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString(kConfigToolName));
}

}  // namespace vorna::app
