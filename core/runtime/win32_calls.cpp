#include "core/runtime/win32_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include "core/runtime/secure_wipe.h"

static_assert(sizeof(socklen_t) == sizeof(uint32_t));

namespace {

int handle(int32_t socket) {
    return static_cast<int>(socket);
}  // sign-extending widening

}  // namespace

int32_t quil_win32_socket(int32_t domain, int32_t type, int32_t protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int32_t quil_win32_accept(int32_t socket, sockaddr* address, uint32_t* address_length) {
    return ::accept4(handle(socket), address, reinterpret_cast<socklen_t*>(address_length),
                     SOCK_CLOEXEC);
}

int32_t quil_win32_bind(int32_t socket, const sockaddr* address, uint32_t address_length) {
    return ::bind(handle(socket), address, address_length);
}

int32_t quil_win32_closesocket(int32_t socket) {
    return ::close(handle(socket));
}

int32_t quil_win32_connect(int32_t socket, const sockaddr* address, uint32_t address_length) {
    return ::connect(handle(socket), address, address_length);
}

int32_t quil_win32_listen(int32_t socket, int32_t backlog) {
    return ::listen(handle(socket), backlog);
}

int64_t quil_win32_recv(int32_t socket, void* buffer, size_t length, int32_t flags) {
    return ::recv(handle(socket), buffer, length, flags);
}

int64_t quil_win32_send(int32_t socket, const void* buffer, size_t length, int32_t flags) {
    return ::send(handle(socket), buffer, length, flags | MSG_NOSIGNAL);
}

int32_t quil_win32_shutdown(int32_t socket, int32_t how) {
    return ::shutdown(handle(socket), how);
}

int32_t quil_win32_unlink(const char* path) {
    return (path != nullptr && ::unlink(path) == 0) ? 0 : -1;
}

int32_t quil_win32_UShortMult(uint16_t a, uint16_t b, uint16_t* result) {
    const uint32_t product = uint32_t{a} * b;
    if (product > 0xFFFFu) {
        *result = 0xFFFF;
        return QUIL_WIN32_E_ARITHMETIC_OVERFLOW;
    }
    *result = static_cast<uint16_t>(product);
    return 0;
}

void* quil_win32_RtlSecureZeroMemory(void* buffer, size_t length) {
    quil_secure_wipe(buffer, length);
    return buffer;
}

bool quil_win32_IsWindowsServer() {
    return false;
}
