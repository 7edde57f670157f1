#include "client/app/config_forwarding.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/forked_program.h"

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

// Runs in the child between fork and exec. The tool ends with the client: a client ended while
// it waits (asked to stop, or killed) would otherwise leave it running with no one waiting for
// it and no time limit.
void endWithTheClient(void* client) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The client ended before the line above.
    if (::getppid() != *static_cast<const pid_t*>(client)) ::raise(SIGTERM);
}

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
    // The tool's end is learnt from a process descriptor (platform/forked_program.h), so a
    // caller's blocked SIGCHLD does not keep it from the client.
    QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> toolArguments;
    for (const QString& argument : arguments.mid(2)) {
        toolArguments.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv{path.data()};
    for (QByteArray& argument : toolArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t client = ::getpid();
    const platform::ForkedProgram tool =
        platform::startForked(argv.data(), endWithTheClient, &client);
    if (tool.pid < 0) {
        // Nothing was read or changed: the caller must not take that for a success.
        err << "Fatal error: Cannot start the settings tool " << path.toStdString() << ": "
            << std::strerror(tool.startError) << '\n';
        err.flush();
        return kConfigToolNotStartedExitCode;
    }
    std::optional<int> status = platform::waitForEnd(tool.pid, limit);
    if (!status) {
        // Stopped half-way, it may have written part of a file: reported as the stop it is.
        ::kill(tool.pid, SIGKILL);
        status = platform::reapedStatus(tool.pid);
        err << "Fatal error: The settings tool did not end within " << limit.count()
            << " ms and was stopped\n";
        err.flush();
    }
    // A crash carries the signal number; report it the way shells do, never as success.
    return WIFSIGNALED(*status) ? kSignalExitBase + WTERMSIG(*status) : WEXITSTATUS(*status);
}

QString configToolPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString(kConfigToolName));
}

}  // namespace vorna::app
