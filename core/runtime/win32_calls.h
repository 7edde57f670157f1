// The system-call layer: one function per operating-system call that platform-near code of
// the core makes, named after the Windows API function it stands for. On this platform each
// forwards to the POSIX equivalent.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstddef>
#include <cstdint>

struct sockaddr;

// Sockets: the handle is a signed 32-bit value, widened with its sign for the system call;
// results are the system's (-1 and errno on failure).
QUIL_NODISCARD int32_t quil_win32_socket(int32_t domain, int32_t type, int32_t protocol);
QUIL_NODISCARD int32_t quil_win32_accept(int32_t socket, sockaddr* address,
                                         uint32_t* address_length);
QUIL_NODISCARD int32_t quil_win32_bind(int32_t socket, const sockaddr* address,
                                       uint32_t address_length);
QUIL_NODISCARD int32_t quil_win32_closesocket(int32_t socket);
QUIL_NODISCARD int32_t quil_win32_connect(int32_t socket, const sockaddr* address,
                                          uint32_t address_length);
QUIL_NODISCARD int32_t quil_win32_listen(int32_t socket, int32_t backlog);
int64_t quil_win32_recv(int32_t socket, void* buffer, size_t length, int32_t flags);
// Sending to a peer that has gone fails with EPIPE; it never raises SIGPIPE.
int64_t quil_win32_send(int32_t socket, const void* buffer, size_t length, int32_t flags);
QUIL_NODISCARD int32_t quil_win32_shutdown(int32_t socket, int32_t how);

// Deletes a file: 0, or -1 on failure.
QUIL_NODISCARD int32_t quil_win32_unlink(const char* path);

// The arithmetic-overflow result of the safe-integer functions.
constexpr int32_t QUIL_WIN32_E_ARITHMETIC_OVERFLOW = static_cast<int32_t>(0x80070216u);

// a * b into result: 0 when it fits in 16 bits, else 0xFFFF and the overflow result.
int32_t quil_win32_UShortMult(uint16_t a, uint16_t b, uint16_t* result);

// Zeroes the bytes with stores the compiler may not remove; returns the buffer.
void* quil_win32_RtlSecureZeroMemory(void* buffer, size_t length);

// Whether the system is a server edition; a client machine on this platform is not.
bool quil_win32_IsWindowsServer();
