#include "launcher/launcher.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTextCodec>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/args/argument_masking.h"
#include "platform/forked_program.h"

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

// The signals that ask a program to end. Sent to the launcher alone (kill, a service manager,
// a closed terminal), they must reach the client too: it would otherwise keep its session up
// after the launcher had ended and reported an exit code.
constexpr std::array<int, 3> kForwardedSignals{SIGTERM, SIGINT, SIGHUP};

// What the signal handler reads: the client's process descriptor (its id where the system
// has none), and a signal that came before the client was known.
std::atomic<int> g_clientPidfd{-1};
std::atomic<pid_t> g_clientPid{0};
std::atomic<int> g_pendingSignal{0};
std::atomic<int> g_receivedSignal{0};
std::atomic<pid_t> g_launcherPid{0};

void signalClient(int number) {
    const int pidfd = g_clientPidfd.load();
    if (pidfd >= 0) {
        // A descriptor names this very process even after its end: no other gets the signal.
        (void)::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0);
    } else if (const pid_t pid = g_clientPid.load(); pid > 0) {
        (void)::kill(pid, number);
    }
}

extern "C" void forwardToClient(int number) {
    if (::getpid() != g_launcherPid.load()) {
        // The client between fork and exec still runs this handler: it ends as the client
        // itself would.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    const int savedErrno = errno;
    g_receivedSignal.store(number);
    if (g_clientPidfd.load() < 0 && g_clientPid.load() <= 0) {
        g_pendingSignal.store(number);
    } else {
        signalClient(number);
    }
    errno = savedErrno;
}

// While it lives, the ending signals go on to the client, and the launcher waits for the
// client's end and returns its code as for any other end.
class ClientSignalForwarding {
public:
    ClientSignalForwarding() {
        g_launcherPid.store(::getpid());
        struct sigaction action {};
        action.sa_handler = forwardToClient;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
            ::sigaction(kForwardedSignals[i], nullptr, &previous_[i]);
            // Started with it ignored (nohup, a script's background job), the launcher keeps
            // ignoring it, and the client inherits that through exec: a handler here would
            // hand it the default action instead and pass the signal on to end it.
            if (previous_[i].sa_handler == SIG_IGN) continue;
            ::sigaction(kForwardedSignals[i], &action, nullptr);
        }
    }
    ~ClientSignalForwarding() {
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
            ::sigaction(kForwardedSignals[i], &previous_[i], nullptr);
        }
        g_clientPid.store(0);
        const int pidfd = g_clientPidfd.exchange(-1);
        if (pidfd >= 0) ::close(pidfd);
        g_pendingSignal.store(0);
        g_receivedSignal.store(0);
    }
    ClientSignalForwarding(const ClientSignalForwarding&) = delete;
    ClientSignalForwarding& operator=(const ClientSignalForwarding&) = delete;

    // The client has started as process `pid`; a signal that came before goes to it now.
    void clientStarted(pid_t pid) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            g_clientPidfd.store(pidfd);  // close-on-exec, as every process descriptor is
        } else {
            g_clientPid.store(pid);
        }
        if (const int pending = g_pendingSignal.exchange(0); pending != 0) signalClient(pending);
    }

    // The last ending signal the launcher was sent; 0 when none came.
    int received() const { return g_receivedSignal.load(); }

private:
    std::array<struct sigaction, kForwardedSignals.size()> previous_{};
};

// Ends this process by `number` as its default action does. A shell that sees the launcher
// ended by the interrupt it sent stops its script there, as it would for the client itself.
void endBySignal(int number) {
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}

// Runs in the client between fork and exec. A launcher that ends without passing its end on
// (killed outright, crashed) cannot wait for the client: the client is then sent SIGTERM, as a
// forwarded ending would send it, rather than keep its session up on its own with nobody to
// take its exit code.
void endWithTheLauncher(void* launcher) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Ended before the request above took hold, the launcher sends nothing.
    if (::getppid() != *static_cast<const pid_t*>(launcher)) ::raise(SIGTERM);
}

// argv[1..] as they were given.
QStringList childArguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// `arguments` as the log may show them: secrets masked as on our own command line.
QStringList maskedForLog(const QStringList& arguments) {
    std::vector<std::string> texts{"launcher"};  // the program path the masking skips
    for (const QString& argument : arguments) texts.push_back(argument.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    args::maskSecretArguments(static_cast<int>(texts.size()), argv.data());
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
    qCDebug(lcLauncher).noquote() << "launching application: " + program;
    qCDebug(lcLauncher) << "arguments passed to application: " << maskedForLog(arguments);
    // The client gets our standard streams, descriptors, signal mask and ignored signals, as
    // exec alone hands them on; its end is learnt from a process descriptor, so a caller's
    // blocked SIGCHLD does not keep it from us (platform/forked_program.h).
    QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded;
    for (const QString& argument : arguments) encoded.push_back(argument.toLocal8Bit());
    std::vector<char*> argv{path.data()};
    for (QByteArray& argument : encoded) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t launcher = ::getpid();
    int status = 0;
    int received = 0;
    {
        ClientSignalForwarding forwarding;
        const platform::ForkedProgram client =
            platform::startForked(argv.data(), endWithTheLauncher, &launcher);
        if (client.pid < 0) {
            qCWarning(lcLauncher) << "cannot start" << program << ":"
                                  << std::strerror(client.startError);
            return kStartFailedExitCode;
        }
        forwarding.clientStarted(client.pid);
        const std::optional<int> ended = platform::waitForEnd(client.pid);
        status = ended ? *ended : platform::reapedStatus(client.pid);
        received = forwarding.received();
    }
    qCDebug(lcLauncher) << "Solvane Client Finished";
    if (WIFSIGNALED(status)) {
        // Sent a signal that then ended the client, the launcher ends by it as well.
        if (received != 0 && received == WTERMSIG(status)) endBySignal(received);
        // A crash carries the signal number; report it the way shells do.
        return kSignalExitBase + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int launcherMain(int argc, char** argv) {
    keepBytesUnchanged();
    // Taken before the application object exists: it removes the options it handles itself
    // (-qmljsdebugger) from the vector, and those are the client's.
    const QStringList arguments = childArguments(argc, argv);
    // The client gets the secrets from our copy; what ps and /proc/<pid>/cmdline show of
    // this process, for as long as the session lasts, no longer holds them.
    args::maskSecretArguments(argc, argv);
    QCoreApplication application(argc, argv);  // no window of its own
    return runClientProgram(clientProgramPath(), arguments);
}

}  // namespace vorna::launcher
