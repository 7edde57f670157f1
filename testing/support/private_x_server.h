// A private X server (Xvfb, with RandR) on a display number it chooses itself, for tests of
// code that talks to X. The server ends with the object.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/child_process.h"

namespace vorna::testing {

class PrivateXServer {
public:
    PrivateXServer() = default;
    ~PrivateXServer() {
        server_.reset();
        if (heldNumber_ >= 0) close(heldNumber_);
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Whether Xvfb (package xvfb) is installed; tests skip with a message when it is not.
    static bool available() { return runCommand("command -v Xvfb >/dev/null 2>&1").status == 0; }

    // Starts a 1920x1080 server. -noreset keeps the monitors set by xrandr, which a server
    // would forget when its last client (xrandr) disconnects.
    bool start() {
        const NumberLock lock(LOCK_SH);
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        const auto number = server_->waitForLine("", std::chrono::seconds(20));
        if (!number) return false;
        number_ = *number;
        display_ = ":" + number_;
        return true;
    }

    const std::string& display() const { return display_; }

    // Ends the server now, as when it goes away under its clients; returns once it is gone.
    // Its display number is free then, and the next server started anywhere may take it.
    void stop() { server_.reset(); }

    // Ends the server as stop() does and keeps its display number from the servers that tests
    // start until this object ends, so that a client that connects to the number afterwards
    // finds no server rather than another test's. False when the number could not be held.
    bool stopHoldingItsNumber() {
        // A server started with -displayfd takes the first number whose local socket name is
        // free; one bound here, never listened on, is taken and refuses connections. The
        // exclusive lock keeps other tests' servers from starting between the two steps.
        const NumberLock lock(LOCK_EX);
        server_.reset();
        heldNumber_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (heldNumber_ < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + number_;  // after a leading NUL
        if (name.size() + 1 > sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return bind(heldNumber_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }

    // Runs xrandr against this server with `arguments`, its output and errors captured.
    CommandResult xrandr(const std::string& arguments) const {
        return runCommand("xrandr -display " + display_ + " " + arguments + " 2>&1");
    }

private:
    // A lock all of this machine's tests share: shared while a server starts, exclusive while
    // a display number changes hands. X display numbers are the machine's, so the lock file
    // lies where their sockets do rather than under a test's own temporary folder.
    class NumberLock {
    public:
        explicit NumberLock(int mode)
            : fd_(open("/tmp/.vorna-private-x-servers.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
            if (fd_ < 0) return;
            while (flock(fd_, mode) != 0 && errno == EINTR) {
            }
        }
        ~NumberLock() {
            if (fd_ >= 0) close(fd_);
        }
        NumberLock(const NumberLock&) = delete;
        NumberLock& operator=(const NumberLock&) = delete;

    private:
        int fd_;
    };

    std::optional<ChildProcess> server_;
    std::string number_;
    std::string display_;
    int heldNumber_ = -1;
};

}  // namespace vorna::testing
