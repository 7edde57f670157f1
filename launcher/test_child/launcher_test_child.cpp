// Stand-in for the client program in the launcher's tests: prints each argument as
// "[<arg>]" on its own line, then exits with the code named by LAUNCHER_TEST_EXIT
// ("abort" raises SIGABRT instead).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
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
