// Test equipment of the transport tests: log capture, the checked-in certificate chains,
// child processes (openssl s_server, nginx), and an in-process scripted TLS peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/runtime/broker_log.h"
#include "broker/transport/cert_chain.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_log.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"

extern char** environ;

namespace broker_link::testing {

// ---- log capture -----------------------------------------------------------------------

struct LogLine {
    int level;
    int32_t code;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : previous_(vorna::broker::broker_log_function()) {
        active() = this;
        vorna::broker::broker_set_log_function(&LogCapture::sink);
    }
    ~LogCapture() {
        vorna::broker::broker_set_log_function(previous_);
        active() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const LogLine& line : lines()) {
            n += line.text == text ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string& text) const { return count(text) != 0; }
    bool contains_prefix(const std::string& prefix) const {
        for (const LogLine& line : lines()) {
            if (line.text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::optional<LogLine> find(const std::string& text) const {
        for (const LogLine& line : lines()) {
            if (line.text == text) {
                return line;
            }
        }
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static LogCapture*& active() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    __attribute__((format(printf, 4, 0))) static int32_t sink(uint64_t, int32_t level, int32_t code,
                                                              const char* format, va_list args) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        LogCapture* self = active();
        if (self != nullptr) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back({level, code, text});
        }
        return 0;
    }

    vorna::broker::LogFunction previous_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// ---- files and chains ------------------------------------------------------------------

inline std::filesystem::path chains_dir() {
    if (const char* source = std::getenv("VORNA_SOURCE_DIR")) {
        return std::filesystem::path(source) / "broker/transport/testdata/chains";
    }
    return std::filesystem::path(__FILE__).parent_path() / "testdata/chains";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string chain_file(const std::string& name) {
    return (chains_dir() / name).string();
}
inline std::string pem(const std::string& name) {
    return read_file(chains_dir() / (name + ".pem"));
}
inline std::string key(const std::string& name) {
    return read_file(chains_dir() / (name + ".key"));
}

inline Security::cX509_CERT_CHAIN ca_list(std::initializer_list<const char*> names) {
    Security::cX509_CERT_CHAIN list;
    for (const char* name : names) {
        list.set_cert(list.size(), std::string_view(pem(name)));
    }
    return list;
}

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorna-transport-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// ---- sockets ---------------------------------------------------------------------------

using vorna::testing::free_loopback_port;
using vorna::testing::listen_loopback;
using vorna::testing::port_accepts;

// Listens on a loopback port and never accepts: the kernel completes the TCP handshake,
// and then nothing is ever said.
class SilentListener {
public:
    explicit SilentListener(int family = AF_INET) {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin6_port);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
        ok_ = ok_ && listen(fd_, 8) == 0;
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// ---- child processes -------------------------------------------------------------------

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::filesystem::path& log = {}) {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        // A stdin that stays open: s_server ends a connection when its stdin ends.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        stdout_fd_ = out[0];
        stdin_fd_ = in[1];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
        }
        if (stdin_fd_ >= 0) {
            close(stdin_fd_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The first stdout line that starts with prefix, within the time given.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            size_t newline;
            while ((newline = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            pollfd fd{stdout_fd_, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                char buffer[512];
                ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    return std::nullopt;
                }
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    std::string pending_;
};

// openssl s_server on a port it picks itself; extra arguments as given.
class SServer {
public:
    explicit SServer(const std::string& cert, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"stdbuf",  "-oL",
                                         "openssl", "s_server",
                                         "-accept", "127.0.0.1:0",
                                         "-cert",   chain_file(cert + ".pem"),
                                         "-key",    chain_file(cert + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv);
        if (auto line = process_->wait_for_line("ACCEPT", std::chrono::seconds(20))) {
            port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        }
    }
    uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

private:
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

// ---- in-process scripted TLS peer ------------------------------------------------------

// Accepts TLS connections on 127.0.0.1 (port 0) in a thread; for each request it reads
// (the header block and a Content-Length body) it writes the next scripted answer. A
// connection whose script runs out is left open in silence until the server stops.
class ScriptedTlsServer {
public:
    struct Answer {
        Answer(std::string bytes_, std::chrono::milliseconds delay_ = {}, bool close_after_ = false,
               std::string more_ = {}, std::chrono::milliseconds more_delay_ = {})
            : bytes(std::move(bytes_)),
              delay(delay_),
              close_after(close_after_),
              more(std::move(more_)),
              more_delay(more_delay_) {}
        std::string bytes;
        std::chrono::milliseconds delay;
        bool close_after;
        std::string more;  // written after more_delay, as a second TLS record
        std::chrono::milliseconds more_delay;
    };

    explicit ScriptedTlsServer(std::vector<Answer> answers, const std::string& cert = "leaf")
        : answers_(std::move(answers)) {
        signal(SIGPIPE, SIG_IGN);  // a peer that went away must not end the test process
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, chain_file(cert + ".pem").c_str());
        SSL_CTX_use_PrivateKey_file(context_, chain_file(cert + ".key").c_str(), SSL_FILETYPE_PEM);
        listen_fd_ = listen_loopback(8, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedTlsServer() {
        stopping_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        thread_.join();
        close(listen_fd_);
        SSL_CTX_free(context_);
    }
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        size_t next_answer = 0;
        while (!stopping_) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            ++connections_;
            {
                std::lock_guard lock(mutex_);
                open_fds_.push_back(fd);
            }
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string pending;
                while (!stopping_) {
                    std::optional<std::string> request = read_request(ssl, pending);
                    if (!request) {
                        break;
                    }
                    {
                        std::lock_guard lock(mutex_);
                        requests_.push_back(*request);
                    }
                    if (next_answer >= answers_.size()) {
                        continue;  // silence: keep reading until the peer goes
                    }
                    const Answer& answer = answers_[next_answer++];
                    std::this_thread::sleep_for(answer.delay);
                    if (!answer.bytes.empty()) {
                        SSL_write(ssl, answer.bytes.data(), static_cast<int>(answer.bytes.size()));
                    }
                    if (!answer.more.empty()) {
                        std::this_thread::sleep_for(answer.more_delay);
                        SSL_write(ssl, answer.more.data(), static_cast<int>(answer.more.size()));
                    }
                    if (answer.close_after) {
                        break;
                    }
                }
            }
            SSL_free(ssl);
            ERR_clear_error();
            close(fd);
        }
    }

    static std::optional<std::string> read_request(SSL* ssl, std::string& pending) {
        char buffer[4096];
        size_t header_end;
        while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        header_end += 4;
        size_t length = 0;
        size_t at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < header_end) {
            length = std::stoul(pending.substr(at + 16));
        }
        while (pending.size() < header_end + length) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        std::string request = pending.substr(0, header_end + length);
        pending.erase(0, header_end + length);
        return request;
    }

    std::vector<Answer> answers_;
    SSL_CTX* context_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_fds_;
};

// ---- driving the client ----------------------------------------------------------------

// On the test clock: true once the client's pending deadline is parked in its timed wait,
// so that the next quil_rtos_test_clock_advance() counts against it.
inline bool deadline_parked(const HttpsXmlClient& client) {
    return vorna::testing::eventually([&] { return client.deadline_measuring(); }) &&
           quil_rtos_test_clock_wait_for_timed_waiters(1, 10000);
}

// Ends the client's pending operation when a test leaves early, so that a thread still
// running the client's loop returns (declare it after the future that waits for that thread).
class CancelOnExit {
public:
    explicit CancelOnExit(HttpsXmlClient& client) : client_(client) {}
    ~CancelOnExit() { client_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    HttpsXmlClient& client_;
};

// The runtime's test clock for the life of a test: the transport's deadlines then pass only
// when the test advances it.
class RuntimeTestClock {
public:
    RuntimeTestClock() { quil_rtos_test_clock_install(nullptr); }
    ~RuntimeTestClock() { quil_rtos_test_clock_reset(); }
    RuntimeTestClock(const RuntimeTestClock&) = delete;
    RuntimeTestClock& operator=(const RuntimeTestClock&) = delete;
};

struct ConnectOutcome {
    std::optional<cert_validation::ConnectResult> result;
    int calls = 0;
};

inline ConnectOutcome connect_and_run(HttpsXmlClient& client, const std::string& address,
                                      const std::string& port,
                                      const Security::cX509_CERT_CHAIN& cas,
                                      cert_validation::CertValidationHandler validator,
                                      bool securely = true, int64_t timeout_ms = 10000,
                                      const ClientCertificate& client_cert = {}) {
    ConnectOutcome outcome;
    client.connect(
        address, securely, cas,
        [&outcome](cert_validation::ConnectResult result) {
            outcome.result = std::move(result);
            ++outcome.calls;
        },
        std::move(validator), client_cert, timeout_ms, port);
    client.run(true);
    return outcome;
}

struct PostOutcome {
    std::optional<PostResult> result;
    int calls = 0;
};

inline PostOutcome post_and_run(HttpsXmlClient& client, const std::string& path,
                                const std::string& body, int64_t timeout_ms = 10000) {
    PostOutcome outcome;
    client.post(
        path, body,
        [&outcome](PostResult result) {
            outcome.result = std::move(result);
            ++outcome.calls;
        },
        "text/xml", timeout_ms);
    client.run(true);
    return outcome;
}

}  // namespace broker_link::testing

namespace broker_link::testing {
// Prints every captured line when VORNA_TEST_LOG is set; for debugging a failing test.
inline void dump(const LogCapture& log) {
    if (std::getenv("VORNA_TEST_LOG") == nullptr) return;
    for (const LogLine& line : log.lines())
        std::fprintf(stderr, "LOG %d %d %s\n", line.level, line.code, line.text.c_str());
}
}  // namespace broker_link::testing
