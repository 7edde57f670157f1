// The action a process takes on a broken pipe, as the program that started it set it.
#pragma once

#include <csignal>

namespace vorna::platform {

// True when broken pipes are ignored in this process now. Qt sets them back to their default
// action in a process it starts, so a program that starts another reads this first (before a
// first start has Qt ignore them here too) and hands the same on, as exec alone would.
inline bool brokenPipesIgnored() {
    struct sigaction current {};
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// In a child between fork and exec: ignores broken pipes when the starting program did.
inline void handOnBrokenPipes(bool ignored) {
    if (ignored) ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vorna::platform
