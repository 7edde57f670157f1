// What the end-to-end tests share: the loopback test host (signalling with its media side)
// started for one test, and the reading of the line accounts the host and the walk print.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {

inline std::vector<std::string> e2eLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

inline bool e2eHasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines)
        if (line == wanted) return true;
    return false;
}

inline bool e2eHasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// A random value of this test's own (an SPI, a token).
inline uint32_t e2eRandom() {
    std::random_device random;
    return std::uniform_int_distribution<uint32_t>(0x1000, 0x7FFFFFFF)(random);
}

// The test host on loopback, answering without media groups. It sends under an SPI of this
// test's own: the client drops datagrams under any other, so a host of another test still
// sending to a reused local port cannot reach this session.
class LoopbackTestHost {
public:
    // Starts the host with its output in `folder` and any further options of its own; fails
    // the test when it does not start.
    void start(const TempFolder& folder, const std::vector<std::string>& options = {}) {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        std::vector<std::string> command{"/usr/bin/python3",
                                         std::string(root) + "/testing/host/signal_host.py",
                                         "--mode",
                                         "trusted",
                                         "--workdir",
                                         folder.str(),
                                         "--media",
                                         "--answer-media",
                                         "none",
                                         "--answer-spi",
                                         std::to_string(e2eRandom())};
        command.insert(command.end(), options.begin(), options.end());
        process_.emplace(
            command,
            ChildProcess::Options{{}, folder.file("host.out"), folder.file("host.err"), false, {}});
        ASSERT_TRUE(eventually([this] { return readTagAndPort(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(5)))
            << "the test host did not start";
    }
    void stop() {
        if (process_) process_->stop();
    }

    const std::string& tag() const { return tag_; }    // the session tag a client presents
    const std::string& port() const { return port_; }  // its signalling port
    std::vector<std::string> lines() { return e2eLinesOf(process_->output()); }

    // Hands one command to a host started with "--control-port 0" (its media side's commands:
    // "mute off", "drop 3", ...); true when the host answered "ok".
    bool command(const std::string& text) {
        uint16_t control = 0;
        for (const std::string& line : lines())
            if (line.rfind("control port ", 0) == 0) control = std::stoi(line.substr(13));
        if (control == 0) return false;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback_detail::address(control);
        const std::string request = text + "\n";
        std::string answer;
        if (connectThroughSignals(fd, address) && sendWhole(fd, request)) {
            char buffer[64];
            while (answer.find('\n') == std::string::npos) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                answer.append(buffer, static_cast<size_t>(got));
            }
        }
        close(fd);
        return answer == "ok\n";
    }

private:
    // A connect a signal interrupts goes on in the background: its end is waited for.
    static bool connectThroughSignals(int fd, const sockaddr_in& address) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EINTR) return false;
        pollfd done{fd, POLLOUT, 0};
        int ready;
        while ((ready = poll(&done, 1, 10000)) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        return ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0;
    }

    // A stream socket may take part of a request: the rest follows.
    static bool sendWhole(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Whether the host has said both its tag and its port. Only whole lines count: a line can
    // reach the file in pieces (an unbuffered Python writes each word of a print on its own).
    bool readTagAndPort() {
        tag_.clear();
        port_.clear();
        for (const std::string& line : e2eLinesOf(process_->output())) {
            if (line.rfind("TAG ", 0) == 0) tag_ = line.substr(4);
            if (line.rfind("PORT ", 0) == 0) port_ = line.substr(5);
        }
        return !tag_.empty() && !port_.empty();
    }

    std::optional<ChildProcess> process_;
    std::string tag_;
    std::string port_;
};

}  // namespace vorna::testing
