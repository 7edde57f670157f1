#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace {

// A program the build made, named by its path relative to this test program.
QString built(const char* relative) {
    return QString::fromStdString(vorna::testing::builtFile(relative));
}

struct Outcome {
    int code;
    QString out;
    QString err;
};

// The launcher and the stand-in client side by side in a fresh folder, as they are installed.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(QFile::copy(built(VORNA_CLIENT_PATH), launcherPath()));
        QFile::setPermissions(launcherPath(), QFile::permissions(built(VORNA_CLIENT_PATH)));
    }

    void installClient() {
        const QString client = folder_.path() + "/vorna_client_cli";
        ASSERT_TRUE(QFile::copy(built(LAUNCHER_TEST_CHILD_PATH), client));
        QFile::setPermissions(client, QFile::permissions(built(LAUNCHER_TEST_CHILD_PATH)));
    }

    QString launcherPath() const { return folder_.path() + "/vorna_client"; }

    Outcome launch(const QStringList& args, const QString& exitSpec = {},
                   const QString& loggingRules = {}, const QByteArray& input = {}) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!exitSpec.isEmpty()) env.insert("LAUNCHER_TEST_EXIT", exitSpec);
        if (!loggingRules.isEmpty()) env.insert("QT_LOGGING_RULES", loggingRules);
        process.setProcessEnvironment(env);
        process.start(launcherPath(), args);
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    QTemporaryDir folder_;
};

TEST_F(LauncherTest, PassesArgumentsUnchanged) {
    installClient();
    EXPECT_EQ(launch({}).out, "");
    const Outcome out = launch({"--server", "host one", "say \"hi\"", "", "ümlaut"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "[--server]\n[host one]\n[say \"hi\"]\n[]\n[ümlaut]\n");
}

// Options the application object would take for itself still belong to the client.
TEST_F(LauncherTest, PassesOptionsMeantForQtToo) {
    installClient();
    const Outcome out =
        launch({"-qmljsdebugger=port:3768", "--qmljsdebugger=block", "-qmljsdebugger", "x", "y"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out.toStdString(),
              "[-qmljsdebugger=port:3768]\n[--qmljsdebugger=block]\n[-qmljsdebugger]\n[x]\n[y]\n");
}

// Arguments are bytes here: one that is no UTF-8 text (a Latin-1 file name, say) reaches the
// client as it was given, not with its bad bytes replaced.
TEST_F(LauncherTest, PassesArgumentsThatAreNotUtf8Unchanged) {
    installClient();
    const std::string latin1 = "caf\xe9";
    const std::string broken = "\xc3(\xff\x80";
    vorna::testing::ChildProcess launcher({launcherPath().toStdString(), latin1, broken, "ü"});
    ASSERT_TRUE(launcher.started());
    const std::optional<int> status = launcher.waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(launcher.output(), "[" + latin1 + "]\n[" + broken + "]\n[ü]\n");
}

// The same holds for the folder the two programs were installed in.
TEST_F(LauncherTest, FindsTheClientInAFolderWhoseNameIsNotUtf8) {
    installClient();
    // Qt's temporary folder cannot remove a name it cannot decode, so this one is made apart.
    const vorna::testing::TempFolder installRoot;
    const std::filesystem::path installed = installRoot.file("caf\xe9");
    ASSERT_TRUE(std::filesystem::create_directory(installed));
    for (const char* program : {"vorna_client", "vorna_client_cli"}) {
        std::filesystem::copy_file(folder_.path().toStdString() + "/" + program,
                                   installed / program);
    }
    vorna::testing::ChildProcess launcher({(installed / "vorna_client").string(), "x"});
    ASSERT_TRUE(launcher.started());
    const std::optional<int> status = launcher.waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(launcher.output(), "[x]\n");
}

TEST_F(LauncherTest, ReturnsTheClientsExitCode) {
    installClient();
    struct Case {
        const char* spec;
        int expected;
    };
    // Exit codes are eight bits on this system; a crash reads as 128 + signal.
    for (const Case& c :
         {Case{"0", 0}, Case{"3", 3}, Case{"255", 255}, Case{"abort", 128 + SIGABRT}}) {
        EXPECT_EQ(launch({"x"}, c.spec).code, c.expected) << c.spec;
    }
}

// A caller that blocks the signal of a child's end hands that mask on through exec. The launcher
// still learns at once that the client could not start, or ended, and gives its code, rather
// than wait for a signal that never comes.
TEST_F(LauncherTest, SeesTheClientEndWhenChildEndSignalsAreBlocked) {
    vorna::testing::ChildProcess::Options options;
    options.environment = {"LAUNCHER_TEST_EXIT=3"};
    options.blockedSignals = {SIGCHLD};
    const auto launched = [&] {
        vorna::testing::ChildProcess launcher({launcherPath().toStdString(), "x"}, options);
        EXPECT_TRUE(launcher.started());
        const std::optional<int> status = launcher.waitFor(std::chrono::seconds(30));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    EXPECT_EQ(launched(), 255);  // no client installed yet
    installClient();
    EXPECT_EQ(launched(), 3);
}

// Starts the launcher with a stand-in client that waits (LAUNCHER_TEST_EXIT `mode`), sends
// the launcher `number` and returns its status; whether the client outlived it goes to
// `clientLeftRunning` (such a client is ended here).
std::optional<int> signalledLauncher(const QString& launcher, const char* mode, int number,
                                     bool& clientLeftRunning) {
    vorna::testing::ChildProcess::Options options;
    options.environment = {std::string("LAUNCHER_TEST_EXIT=") + mode};
    vorna::testing::ChildProcess process({launcher.toStdString(), "x"}, options);
    EXPECT_TRUE(process.started());
    const std::optional<std::string> waiting =
        process.waitForLine("waiting ", std::chrono::seconds(30));
    EXPECT_TRUE(waiting.has_value());
    if (!waiting) return std::nullopt;
    const pid_t client = static_cast<pid_t>(std::stoi(waiting->substr(8)));
    process.signal(number);
    const std::optional<int> status = process.waitFor(std::chrono::seconds(30));
    clientLeftRunning = ::kill(client, 0) == 0;
    if (clientLeftRunning) ::kill(client, SIGKILL);
    return status;
}

// Stopping the launcher stops the client it stands for and waits for its end: a client left
// running on its own would keep its session up after the launcher had reported an exit.
TEST_F(LauncherTest, PassesTerminationSignalsOnToTheClient) {
    installClient();
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        bool clientLeftRunning = false;
        const std::optional<int> status =
            signalledLauncher(launcherPath(), "wait", number, clientLeftRunning);
        ASSERT_TRUE(status.has_value()) << strsignal(number);
        // Ended by the signal it was sent, as a shell expects, but only once the client was.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number)
            << strsignal(number) << ": status " << *status;
        EXPECT_FALSE(clientLeftRunning) << strsignal(number);
    }
}

// A client that ends in its own way when asked to gives the launcher its exit code; one that
// crashes as it ends gives the crash, as the shells give it, rather than the signal the launcher
// was sent.
TEST_F(LauncherTest, AClientThatEndsOnItsOwnTermsGivesItsCode) {
    installClient();
    for (const auto& [mode, code] :
         {std::pair{"graceful", 7}, std::pair{"crashing", 128 + SIGABRT}}) {
        SCOPED_TRACE(mode);
        bool clientLeftRunning = false;
        const std::optional<int> status =
            signalledLauncher(launcherPath(), mode, SIGTERM, clientLeftRunning);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << *status;
        EXPECT_FALSE(clientLeftRunning);
    }
}

// Whether process `pid` (a child of this process or not) ends within `limit`.
bool processEnds(pid_t pid, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH;  // gone already
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return ready == 1;
}

// A launcher that ends without a chance to pass its end on (killed outright, crashed) must not
// leave the client running on its own, its session up and nobody to report its exit: the
// client is asked to end as a forwarded signal would ask it.
TEST_F(LauncherTest, AClientDoesNotOutliveALauncherEndedWithoutWarning) {
    installClient();
    for (const char* mode : {"wait", "graceful"}) {
        vorna::testing::ChildProcess::Options options;
        options.environment = {std::string("LAUNCHER_TEST_EXIT=") + mode};
        vorna::testing::ChildProcess process({launcherPath().toStdString(), "x"}, options);
        ASSERT_TRUE(process.started());
        const std::optional<std::string> waiting =
            process.waitForLine("waiting ", std::chrono::seconds(30));
        ASSERT_TRUE(waiting.has_value()) << mode;
        const pid_t client = static_cast<pid_t>(std::stoi(waiting->substr(8)));
        process.signal(SIGKILL);
        ASSERT_TRUE(process.waitFor(std::chrono::seconds(30)).has_value()) << mode;
        const bool ended = processEnds(client, std::chrono::seconds(30));
        if (!ended) ::kill(client, SIGKILL);
        EXPECT_TRUE(ended) << mode << ": the client kept running after the launcher's end";
    }
}

// Started with hang-ups ignored (nohup, to outlive its terminal), the launcher leaves them so,
// and the client inherits that: a closed terminal ends neither of them.
TEST_F(LauncherTest, ASignalIgnoredAtTheStartStaysIgnoredForTheClient) {
    installClient();
    vorna::testing::ChildProcess::Options options;
    options.environment = {"LAUNCHER_TEST_EXIT=wait"};
    vorna::testing::ChildProcess process({"nohup", launcherPath().toStdString(), "x"}, options);
    ASSERT_TRUE(process.started());
    const std::optional<std::string> waiting =
        process.waitForLine("waiting ", std::chrono::seconds(30));
    ASSERT_TRUE(waiting.has_value());
    const pid_t client = static_cast<pid_t>(std::stoi(waiting->substr(8)));
    EXPECT_EQ(vorna::testing::signalIgnored(process.pid(), SIGHUP), true);
    EXPECT_EQ(vorna::testing::signalIgnored(client, SIGHUP), true);
    // Still ended by what it does not ignore, and the client with it.
    process.signal(SIGHUP);
    process.signal(SIGTERM);
    const std::optional<int> status = process.waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    const bool clientLeftRunning = ::kill(client, 0) == 0;
    if (clientLeftRunning) ::kill(client, SIGKILL);
    EXPECT_FALSE(clientLeftRunning);
}

// A caller that ignores broken pipes (a service manager, a script runner) has the client see a
// write to a closed output as an error it reports, as when it starts the client itself; with
// the default action the client would be killed by it instead, without a word.
TEST_F(LauncherTest, TheClientHandlesBrokenPipesAsTheLauncherDoes) {
    installClient();
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        vorna::testing::ChildProcess::Options options;
        options.environment = {"LAUNCHER_TEST_EXIT=wait"};
        // The launcher starts with this program's action, set for the start alone.
        struct sigaction previous {};
        struct sigaction wanted {};
        wanted.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&wanted.sa_mask);
        ASSERT_EQ(::sigaction(SIGPIPE, &wanted, &previous), 0);
        vorna::testing::ChildProcess process({launcherPath().toStdString(), "x"}, options);
        ::sigaction(SIGPIPE, &previous, nullptr);
        ASSERT_TRUE(process.started());
        const std::optional<std::string> waiting =
            process.waitForLine("waiting ", std::chrono::seconds(30));
        ASSERT_TRUE(waiting.has_value());
        const pid_t client = static_cast<pid_t>(std::stoi(waiting->substr(8)));
        EXPECT_EQ(vorna::testing::signalIgnored(client, SIGPIPE), ignored);
        process.signal(SIGTERM);
        const std::optional<int> status = process.waitFor(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    }
}

// What `program` (the stand-in client or the launcher before it) reports the client started
// with: its descriptors, blocked and ignored signals.
std::string inheritedBy(const std::string& program) {
    vorna::testing::ChildProcess::Options options;
    options.environment = {"LAUNCHER_TEST_SHOW_INHERITED=1"};
    vorna::testing::ChildProcess process({program}, options);
    EXPECT_TRUE(process.started());
    const std::optional<int> status = process.waitFor(std::chrono::seconds(30));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return process.output();
}

// Started by the launcher, the client gets what exec alone would hand it, as when it is started
// directly: the descriptors open across exec, the blocked and the ignored signals. Nothing of the
// launcher's own (Qt's event descriptors, the client's process descriptor) reaches it.
TEST_F(LauncherTest, TheClientStartsWithWhatItWouldGetStartedDirectly) {
    installClient();
    // One of each to hand on: a descriptor, a blocked signal and an ignored one.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    sigset_t userSignal;
    sigemptyset(&userSignal);
    sigaddset(&userSignal, SIGUSR1);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &userSignal, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previousAction {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousAction), 0);

    const std::string direct = inheritedBy(built(LAUNCHER_TEST_CHILD_PATH).toStdString());
    const std::string launched = inheritedBy(launcherPath().toStdString());

    ::sigaction(SIGUSR2, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
    for (const std::string& line :
         {"fd " + std::to_string(ends[1]) + "\n", "blocked " + std::to_string(SIGUSR1) + "\n",
          "ignored " + std::to_string(SIGUSR2) + "\n"}) {
        EXPECT_NE(direct.find(line), std::string::npos) << line << direct;
    }
    EXPECT_EQ(launched, direct);
}

TEST_F(LauncherTest, DebugLinesNameTheClientItsArgumentsAndItsEnd) {
    installClient();
    // Quiet by default: the client owns the terminal.
    EXPECT_EQ(launch({"a"}).err, "");

    const Outcome out = launch({"a", "b c"}, {}, "vorna.launcher.debug=true");
    EXPECT_TRUE(
        out.err.contains("launching application: " + folder_.path() + "/vorna_client_cli\n"))
        << out.err.toStdString();
    EXPECT_TRUE(out.err.contains("arguments passed to application:  (\"a\", \"b c\")\n"))
        << out.err.toStdString();
    EXPECT_TRUE(out.err.contains("Solvane Client Finished\n")) << out.err.toStdString();
}

// The client gets the password; the launcher's own command line, which any user can read for
// the whole session, and its debug lines show it masked.
TEST_F(LauncherTest, PassesPasswordsOnButShowsThemMasked) {
    installClient();
    qputenv("LAUNCHER_TEST_SHOW_PARENT", "1");
    const Outcome out = launch({"-p", "hunter2", "--password=swordfish", "--port", "4172"}, {},
                               "vorna.launcher.debug=true");
    qunsetenv("LAUNCHER_TEST_SHOW_PARENT");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out.toStdString(),
              "<" + launcherPath().toStdString() +
                  ">\n<-p>\n<*******>\n<--password=*********>\n<--port>\n"
                  "<4172>\n"
                  "[-p]\n[hunter2]\n[--password=swordfish]\n[--port]\n[4172]\n");
    EXPECT_TRUE(
        out.err.contains("arguments passed to application:  (\"-p\", \"*******\", "
                         "\"--password=*********\", \"--port\", \"4172\")\n"))
        << out.err.toStdString();
    EXPECT_FALSE(out.err.contains("hunter2") || out.err.contains("swordfish"));
}

// The client reads the launcher's own standard input: a prompt it shows gets its answer.
TEST_F(LauncherTest, TheClientReadsTheLaunchersInput) {
    installClient();
    const Outcome out = launch({"x"}, "input", {}, "answer\nmore");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out.toStdString(), "[x]\n{answer\nmore}\n");
}

// A start that fails before the event loop runs (here: no program named) ends at once; the
// timer only ends a loop that would otherwise never end.
TEST(RunClientProgram, AStartThatFailsAtOnceEndsAtOnce) {
    int argc = 1;
    char name[] = "launcher_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(vorna::launcher::runClientProgram(QString(), {"a"}),
              vorna::launcher::kStartFailedExitCode);
}

TEST_F(LauncherTest, MissingClientEndsAtOnceWithAnError) {
    const Outcome out = launch({"a"});
    EXPECT_EQ(out.code, 255);  // -1 as the system reports it
}

// The launcher where the build put it, not a copy: the client program must be found beside
// it there too, so that running it from the build tree starts the real client.
TEST(BuiltLauncher, StartsTheBuiltClient) {
#ifndef VORNA_CLIENT_CLI_PATH
    GTEST_SKIP() << "this build has no client program";
#else
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const auto run = [&](const QString& program) {
        QProcess process;
        // The client opens its log file: keep it, and whatever else it writes, out of the
        // real home.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"})
            env.insert(name, home.path());
        env.insert("VORNA_REGISTRY_ROOT", home.path() + "/registry");
        process.setProcessEnvironment(env);
        process.start(program, {"--version"});
        EXPECT_TRUE(process.waitForFinished(60000));
        return Outcome{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()), {}};
    };
    const Outcome direct = run(built(VORNA_CLIENT_CLI_PATH));
    ASSERT_EQ(direct.code, 0);
    ASSERT_TRUE(direct.out.contains("Client version is ")) << direct.out.toStdString();
    const Outcome launched = run(built(VORNA_CLIENT_PATH));
    EXPECT_EQ(launched.code, 0);
    EXPECT_EQ(launched.out.toStdString(), direct.out.toStdString());
#endif
}

}  // namespace
