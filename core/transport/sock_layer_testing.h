// The socket layer started for a test, with the sockets it opened closed and counted again
// at its end, and the small helpers the socket tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/transport/sock.h"

namespace vorna::testing {

inline quil_sockaddr loopback(uint16_t port) {
    quil_sock_addr a = quil_sock_addr_from_text("127.0.0.1", port);
    return quil_sock_addr_to_sockaddr(&a);
}

struct Events {
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    static int32_t record(void* context, quil_socket socket, uint32_t event) {
        auto* self = static_cast<Events*>(context);
        if (event == 1) {
            ++self->reads;
            char buffer[64];
            int32_t received = 0;
            // Drain only: a peer that closed reads as a failure, which the counts do not care
            // about.
            (void)quil_sock_recv(socket, buffer, sizeof buffer, 0, &received);
        } else if (event == 2) {
            ++self->writes;
        }
        return 0;
    }
};

class SocketLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_sock_init(), QUIL_OK);
        base_count_ = quil_sock_count();
    }
    void TearDown() override {
        for (quil_socket s : sockets_) {
            // Some tests unregistered theirs already: a second unregister fails, as it should.
            (void)quil_sock_unregister_cback(s);
            EXPECT_EQ(quil_sock_socket_close(s), 0);
        }
        EXPECT_EQ(quil_sock_count(), base_count_);
        quil_sock_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    }

    quil_socket open(int32_t type) {
        quil_socket s = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
        EXPECT_EQ(quil_sock_socket(QUIL_AF_INET, type, 0, &s), 0);
        sockets_.push_back(s);
        return s;
    }

    // A UDP socket bound to a free loopback port.
    quil_socket boundUdp(uint16_t* port) {
        quil_socket s = open(QUIL_SOCK_DGRAM);
        quil_sockaddr sa = loopback(0);
        EXPECT_EQ(quil_sock_bind(s, &sa, QUIL_SOCKADDR_IN_LEN), 0);
        char text[256];
        EXPECT_EQ(quil_sock_getsockname(s, text, port), 0);
        return s;
    }

    void sendTo(uint16_t port, const char* text = "x") {
        quil_socket s = open(QUIL_SOCK_DGRAM);
        quil_sockaddr to = loopback(port);
        int32_t sent = 0;
        ASSERT_EQ(quil_sock_sendto(s, text, static_cast<int32_t>(std::strlen(text)), 0, &sent, &to,
                                   QUIL_SOCKADDR_IN_LEN),
                  0);
    }

    void forget(quil_socket s) { sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s)); }

    std::vector<quil_socket> sockets_;
    uint32_t base_count_ = 0;
    // What the callbacks count into: it outlives TearDown, which stops every callback.
    Events events;
};

}  // namespace vorna::testing
