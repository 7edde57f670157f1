#include "client/app/config_forwarding.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextCodec>
#include <csignal>
#include <cstring>
#include <ostream>

#include "platform/broken_pipes.h"

namespace vorna::app {

bool argumentEquals(const QStringList& arguments, int index, const QString& text) {
    return index >= 0 && index < arguments.size() && arguments.at(index) == text;
}

namespace {

constexpr int kUtf8Mib = 106;
constexpr int kSignalExitBase = 128;

// Strict decoding, as the tool does it: the codec counts what it had to replace.
bool isUtf8(const char* text) {
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    static_cast<void>(QTextCodec::codecForMib(kUtf8Mib)->toUnicode(
        text, static_cast<int>(std::strlen(text)), &state));
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The tool ends with the client: a client ended while it waits (asked to stop, or killed)
// would otherwise leave it running with no one waiting for it and no time limit.
// Qt also sets broken pipes back to their default action in a process it starts; the tool gets
// the client's, as exec alone would hand it on, so that under a caller that ignores them it
// reports a write to a closed output itself rather than be killed by it. The action is read
// when the object is made, before a first start has Qt ignore them in this process as well.
class ToolProcess final : public QProcess {
protected:
    void setupChildProcess() override {
        // Runs in the child between fork and exec.
        vorna::platform::handOnBrokenPipes(brokenPipesIgnored_);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != client_) ::raise(SIGTERM);  // the client ended before the line above
    }

private:
    const pid_t client_ = ::getpid();
    const bool brokenPipesIgnored_ = vorna::platform::brokenPipesIgnored();
};

}  // namespace

std::string nonUtf8ConfigArgument(int argc, const char* const* argv) {
    // The tool's own name takes the place of the program path and "config".
    constexpr int kDropped = 1;
    for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
        if (!isUtf8(argv[i])) {
            return "Argument " + std::to_string(i - kDropped) + " is not UTF-8 text";
        }
    }
    return {};
}

int forwardConfigCommand(const QString& program, const QStringList& arguments, std::ostream& err,
                         std::chrono::milliseconds limit) {
    ToolProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    // Its input is ours too, as exec alone would hand it on. Qt's own pipe would never be
    // written or closed: a tool that read it would wait there until the time limit stopped it.
    tool.setInputChannelMode(QProcess::ForwardedInputChannel);
    tool.start(program, arguments.mid(2));
    if (!tool.waitForStarted()) {
        // Nothing was read or changed: the caller must not take that for a success.
        err << "Fatal error: Cannot start the settings tool "
            << QFile::encodeName(program).toStdString() << ": " << tool.errorString().toStdString()
            << '\n';
        err.flush();
        return kConfigToolNotStartedExitCode;
    }
    if (!tool.waitForFinished(static_cast<int>(limit.count()))) {
        // Stopped half-way, it may have written part of a file: reported as the stop it is.
        tool.kill();
        tool.waitForFinished();
        err << "Fatal error: The settings tool did not end within " << limit.count()
            << " ms and was stopped\n";
        err.flush();
    }
    // A crash carries the signal number; report it the way shells do, never as success.
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode()
                                                     : kSignalExitBase + tool.exitCode();
}

QString configToolPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString(kConfigToolName));
}

}  // namespace vorna::app
