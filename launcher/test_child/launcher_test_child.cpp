// Stand-in for the client program in the launcher's tests: prints each argument as
// "[<arg>]" on its own line, then exits with the code named by LAUNCHER_TEST_EXIT
// ("abort" raises SIGABRT instead). With LAUNCHER_TEST_SHOW_PARENT set it first prints the
// arguments its parent process shows the system (/proc/<ppid>/cmdline), each as "<arg>".
#include <unistd.h>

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
    return exitSpec != nullptr ? std::atoi(exitSpec) : 0;
}
