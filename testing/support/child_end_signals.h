// A caller's handling of the signal of a child's end, set for one call and put back afterwards:
// blocked, as a signal mask that exec hands on, or ignored, as a disposition that exec hands on.
// A program that learns of its children's ends must see them either way.
#pragma once

#include <pthread.h>

#include <csignal>

namespace vorna::testing {

// What `call()` returns, called with SIGCHLD blocked on this thread.
template <typename Call>
auto withChildEndsBlocked(Call call) {
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &childEnds, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } const restore{previous};
    return call();
}

// What `call()` returns, called with SIGCHLD ignored in this process.
template <typename Call>
auto withChildEndsIgnored(Call call) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGCHLD, &ignore, &previous);
    struct Restore {
        struct sigaction action;
        ~Restore() { ::sigaction(SIGCHLD, &action, nullptr); }
    } const restore{previous};
    return call();
}

}  // namespace vorna::testing
