// Stand-in for the client program in the launcher's tests: prints each argument as
// "[<arg>]" on its own line, then exits with the code named by LAUNCHER_TEST_EXIT
// ("abort" raises SIGABRT instead; "wait" prints "waiting <pid>" and waits until a signal ends
// it, as a client in a session does; "graceful" waits alike but ends with code 7 on SIGTERM;
// "input" copies its standard input to its output as "{<input>}" and exits with 0). With
// LAUNCHER_TEST_SHOW_PARENT set it first prints the arguments its parent process shows the system
// (/proc/<ppid>/cmdline), each as "<arg>".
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

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LAUNCHER_TEST_SHOW_PARENT") != nullptr) printParentArguments();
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
    if (exitSpec != nullptr && std::strcmp(exitSpec, "graceful") == 0) {
        std::signal(SIGTERM, [](int) { _exit(7); });
        exitSpec = "wait";
    }
    if (exitSpec != nullptr && std::strcmp(exitSpec, "wait") == 0) {
        std::printf("waiting %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        for (;;) pause();
    }
    return exitSpec != nullptr ? std::atoi(exitSpec) : 0;
}
