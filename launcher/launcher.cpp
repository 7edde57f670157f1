#include "launcher/launcher.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QTextCodec>

#include <string>
#include <vector>

#include "client/args/argument_masking.h"

namespace vorna::launcher {
namespace {

// Debug lines stay quiet unless QT_LOGGING_RULES turns them on: the client owns the terminal.
Q_LOGGING_CATEGORY(lcLauncher, "vorna.launcher", QtInfoMsg)

constexpr int kSignalExitBase = 128;

// Arguments and paths are bytes here, text or not, and the client must get the very bytes the
// launcher got. Qt turns them into strings and back with the locale's codec, which replaces
// bytes that are no text in it; Latin-1 maps each byte to one character and back. Log lines go
// out through the same codec, so they still show the bytes as given (the quoted argument list
// escapes those from 0x80 to 0x9f).
void keepBytesUnchanged() {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
}

// argv[1..] as they were given.
QStringList childArguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// `arguments` as the log may show them: passwords masked as on our own command line.
QStringList maskedForLog(const QStringList& arguments) {
    std::vector<std::string> texts{"launcher"};  // the program path the masking skips
    for (const QString& argument : arguments) texts.push_back(argument.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    args::maskPasswordArguments(static_cast<int>(texts.size()), argv.data());
    QStringList masked;
    for (std::size_t i = 1; i < texts.size(); ++i) masked << QString::fromLocal8Bit(argv[i]);
    return masked;
}

}  // namespace

QString clientProgramPath() {
    static const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                QLatin1String(kClientProgramName);
    return path;
}

int runClientProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    bool startFailed = false;
    QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
        // No finished notification follows a failed start, so waiting would never end.
        if (error == QProcess::FailedToStart) {
            qCWarning(lcLauncher) << "cannot start" << program << ":" << process.errorString();
            startFailed = true;
            QCoreApplication::exit(kStartFailedExitCode);
        }
    });
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                     [&](int exitCode, QProcess::ExitStatus status) {
                         qCDebug(lcLauncher) << "Solvane Client Finished";
                         // A crash carries the signal number; report it the way shells do.
                         QCoreApplication::exit(
                             status == QProcess::CrashExit ? kSignalExitBase + exitCode : exitCode);
                     });
    qCDebug(lcLauncher).noquote() << "launching application: " + program;
    qCDebug(lcLauncher) << "arguments passed to application: " << maskedForLog(arguments);

    // The client's output reaches our own terminal or pipe; an unread pipe would stall it.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadWrite);
    if (startFailed) {
        return kStartFailedExitCode;  // reported before the loop could run
    }
    return QCoreApplication::exec();
}

int launcherMain(int argc, char** argv) {
    keepBytesUnchanged();
    // Taken before the application object exists: it removes the options it handles itself
    // (-qmljsdebugger) from the vector, and those are the client's.
    const QStringList arguments = childArguments(argc, argv);
    // The client gets the password from our copy; what ps and /proc/<pid>/cmdline show of
    // this process, for as long as the session lasts, no longer holds it.
    args::maskPasswordArguments(argc, argv);
    QCoreApplication application(argc, argv);  // no window of its own
    return runClientProgram(clientProgramPath(), arguments);
}

}  // namespace vorna::launcher
