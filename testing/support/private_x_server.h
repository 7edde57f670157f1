// A private X server (Xvfb, with RandR) on a display number it chooses itself, for tests of
// code that talks to X. The server ends with the object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/child_process.h"

namespace vorna::testing {

class PrivateXServer {
public:
    // Whether Xvfb (package xvfb) is installed; tests skip with a message when it is not.
    static bool available() { return runCommand("command -v Xvfb >/dev/null 2>&1").status == 0; }

    // Starts a 1920x1080 server. -noreset keeps the monitors set by xrandr, which a server
    // would forget when its last client (xrandr) disconnects.
    bool start() {
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        const auto number = server_->waitForLine("", std::chrono::seconds(20));
        if (!number) return false;
        display_ = ":" + *number;
        return true;
    }

    const std::string& display() const { return display_; }

    // Ends the server now, as when it goes away under its clients; returns once it is gone.
    void stop() { server_.reset(); }

    // Runs xrandr against this server with `arguments`, its output and errors captured.
    CommandResult xrandr(const std::string& arguments) const {
        return runCommand("xrandr -display " + display_ + " " + arguments + " 2>&1");
    }

private:
    std::optional<ChildProcess> server_;
    std::string display_;
};

}  // namespace vorna::testing
