#include "core/runtime/win32_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

TEST(Win32Calls, UShortMult) {
    struct Case {
        uint16_t a, b;
        int32_t code;
        uint16_t result;
    } const cases[] = {
        {0, 0xFFFF, 0, 0},
        {255, 257, 0, 0xFFFF},
        {256, 256, QUIL_WIN32_E_ARITHMETIC_OVERFLOW, 0xFFFF},
        {0xFFFF, 0xFFFF, QUIL_WIN32_E_ARITHMETIC_OVERFLOW, 0xFFFF},
        {300, 200, 0, 60000},
    };
    for (const auto& c : cases) {
        uint16_t r = 1;
        EXPECT_EQ(quil_win32_UShortMult(c.a, c.b, &r), c.code) << c.a << "*" << c.b;
        EXPECT_EQ(r, c.result);
    }
    EXPECT_EQ(QUIL_WIN32_E_ARITHMETIC_OVERFLOW, static_cast<int32_t>(0x80070216u));
}

TEST(Win32Calls, SecureZeroAndUnlink) {
    unsigned char secret[16];
    std::fill(std::begin(secret), std::end(secret), 0xA5);
    EXPECT_EQ(quil_win32_RtlSecureZeroMemory(secret, sizeof secret), secret);
    for (unsigned char b : secret) EXPECT_EQ(b, 0);

    const std::string path =
        (std::filesystem::temp_directory_path() / ("vorna-unlink-" + std::to_string(::getpid())))
            .string();
    std::ofstream(path) << "x";
    EXPECT_EQ(quil_win32_unlink(path.c_str()), 0);
    EXPECT_EQ(quil_win32_unlink(path.c_str()), -1);
    EXPECT_EQ(quil_win32_unlink(nullptr), -1);
    EXPECT_FALSE(quil_win32_IsWindowsServer());
}

TEST(Win32Calls, LoopbackSocketRoundTripAndNoSigpipe) {
    const int32_t listener = quil_win32_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(quil_win32_bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(quil_win32_listen(listener, 1), 0);

    const int32_t client = quil_win32_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(quil_win32_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in peer{};
    uint32_t peerLength = sizeof peer;
    const int32_t server =
        quil_win32_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peerLength, sizeof peer);
    // No socket is left open in a program this one starts.
    for (const int32_t socket : {listener, client, server}) {
        EXPECT_NE(::fcntl(socket, F_GETFD) & FD_CLOEXEC, 0) << socket;
    }

    EXPECT_EQ(quil_win32_send(client, "ping", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(quil_win32_recv(server, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");

    EXPECT_EQ(quil_win32_shutdown(server, SHUT_RDWR), 0);
    EXPECT_EQ(quil_win32_closesocket(server), 0);
    EXPECT_EQ(quil_win32_recv(client, buf, sizeof buf, 0), 0);  // the peer's FIN
    // Writing into a connection the peer closed fails instead of killing the process.
    int64_t sent = 0;
    for (int i = 0; i < 100 && sent >= 0; ++i) sent = quil_win32_send(client, "x", 1, 0);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(quil_win32_closesocket(client), 0);
    EXPECT_EQ(quil_win32_closesocket(listener), 0);
    EXPECT_EQ(quil_win32_closesocket(-1), -1);
}

}  // namespace
