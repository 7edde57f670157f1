// Test peers of the TLS layer: an in-process TLS server on loopback that sends what the
// test scripts and records what it receives, and a runner for `openssl s_server`.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/tls_test_fixtures.h"
#include "testing/support/eventually.h"

extern char** environ;

namespace vorna::transport::testing {

// Accepts connections one after another on 127.0.0.1 (port 0); with TLS off it accepts and
// stays silent, which leaves a client hanging in its handshake. With `holdHandshake` it
// accepts and waits for releaseHandshake() before it answers the handshake.
class TlsTestServer {
public:
    struct Options {
        std::string cert;
        std::string key;
        bool tls = true;
        bool holdHandshake = false;
    };

    explicit TlsTestServer(Options options) : options_(std::move(options)) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test program
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        if (options_.tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx_, options_.cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, options_.key.c_str(), SSL_FILETYPE_PEM);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~TlsTestServer() {
        stop_ = true;
        releaseHandshake();
        {
            std::lock_guard lock(mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const { return port_; }
    // Bytes for the current connection, written in one TLS write.
    void send(std::string bytes) {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(bytes));
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int connections() const { return connections_.load(); }
    void releaseHandshake() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        releasedChanged_.notify_all();
    }
    bool handshakes(int count) {
        return vorna::testing::eventually([&] { return handshakes_.load() >= count; },
                                          std::chrono::seconds(30));
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            {
                std::lock_guard lock(mutex_);
                connection_ = fd;
            }
            if (options_.holdHandshake) {
                std::unique_lock lock(mutex_);
                releasedChanged_.wait(lock, [this] { return released_; });
            }
            if (options_.tls && !stop_) serve(fd);
            while (!stop_ && !options_.tls)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex_);
            connection_ = -1;
            ::close(fd);
        }
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            while (!stop_) {
                if (!flushOutgoing(ssl)) break;
                pollfd p{fd, POLLIN, 0};
                if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 10) <= 0) continue;
                char buffer[8192];
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;  // the client closed
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<size_t>(n));
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    bool flushOutgoing(SSL* ssl) {
        for (;;) {
            std::string next;
            {
                std::lock_guard lock(mutex_);
                if (outgoing_.empty()) return true;
                next = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
            if (SSL_write(ssl, next.data(), static_cast<int>(next.size())) <= 0) return false;
        }
    }

    Options options_;
    int listener_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    std::mutex mutex_;
    std::condition_variable releasedChanged_;
    bool released_ = false;
    int connection_ = -1;
    std::deque<std::string> outgoing_;
    std::string received_;
};

// `openssl s_server` (or another server program) on 127.0.0.1 with its output in a file;
// its standard input stays open so it keeps serving.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        output_ = TlsFixtures::get().path("server-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(++counter()) + ".log");
        int in[2];
        if (::pipe(in) != 0) return;
        stdin_ = in[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        std::error_code ec;
        std::filesystem::remove(output_, ec);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string output() const { return readText(output_); }
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return vorna::testing::eventually([&] { return output().find(text) != std::string::npos; },
                                          limit, std::chrono::milliseconds(5));
    }
    // The port from s_server's "ACCEPT 127.0.0.1:<port>" line; 0 when it never came.
    uint16_t acceptPort() const {
        const std::string marker = "ACCEPT 127.0.0.1:";
        if (!waitFor(marker)) return 0;
        std::string text = output();
        return static_cast<uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::string output_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace vorna::transport::testing
