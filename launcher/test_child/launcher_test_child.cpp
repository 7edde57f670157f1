// Stand-in for the client program in the launcher's tests: prints each argument as
// "[<arg>]" on its own line, then exits with the code named by LAUNCHER_TEST_EXIT
// ("abort" raises SIGABRT instead; "wait" prints "waiting <pid>" and waits until a signal ends
// it, as a client in a session does; "graceful" waits alike but ends with code 7 on SIGTERM,
// and "crashing" raises SIGABRT on it;
// "input" copies its standard input to its output as "{<input>}" and exits with 0). With
// LAUNCHER_TEST_SHOW_PARENT set it first prints the arguments its parent process shows the system
// (/proc/<ppid>/cmdline), each as "<arg>". With LAUNCHER_TEST_SHOW_INHERITED set it first prints
// what it was started with beyond its arguments: each open descriptor past the standard three as
// "fd <n>", each blocked signal as "blocked <n>" and each ignored one as "ignored <n>".
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void printParentArguments() {
    std::ifstream cmdline("/proc/" + std::to_string(getppid()) + "/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(cmdline, argument, '\0')) std::printf("<%s>\n", argument.c_str());
}

void printInherited() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder != nullptr) {
        const int listing = dirfd(folder);
        for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd > STDERR_FILENO && fd != listing) std::printf("fd %d\n", fd);
        }
        closedir(folder);
    }
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&blocked, number) == 1) std::printf("blocked %d\n", number);
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            std::printf("ignored %d\n", number);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LAUNCHER_TEST_SHOW_PARENT") != nullptr) printParentArguments();
    if (std::getenv("LAUNCHER_TEST_SHOW_INHERITED") != nullptr) printInherited();
    for (int i = 1; i < argc; ++i) {
        std::printf("[%s]\n", argv[i]);
    }
    std::fflush(stdout);
    const char* exitSpec = std::getenv("LAUNCHER_TEST_EXIT");
    if (exitSpec != nullptr && std::strcmp(exitSpec, "abort") == 0) {
        std::abort();
    }
    if (exitSpec != nullptr && std::strcmp(exitSpec, "input") == 0) {
        std::string input;
        for (int c; (c = std::getchar()) != EOF;) input.push_back(static_cast<char>(c));
        std::printf("{%s}\n", input.c_str());
        return 0;
    }
    sigset_t waitMask;  // the wait below runs with the mask the program started with
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    const bool crashing = exitSpec != nullptr && std::strcmp(exitSpec, "crashing") == 0;
    if (exitSpec != nullptr && (std::strcmp(exitSpec, "graceful") == 0 || crashing)) {
        // SIGTERM stays blocked until the wait takes it, so it can only come inside the wait.
        // Under ThreadSanitizer a handled signal that comes outside a blocking call is held
        // back to a later call, and one that comes while the runtime sets up its signal state
        // for this thread's first wait is lost: the client would then wait for ever.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        if (crashing) {
            std::signal(SIGTERM, [](int) {
                std::signal(SIGABRT, SIG_DFL);
                std::raise(SIGABRT);
            });
        } else {
            std::signal(SIGTERM, [](int) { _exit(7); });
        }
        exitSpec = "wait";
    }
    if (exitSpec != nullptr && std::strcmp(exitSpec, "wait") == 0) {
        std::printf("waiting %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        for (;;) sigsuspend(&waitMask);
    }
    return exitSpec != nullptr ? std::atoi(exitSpec) : 0;
}
