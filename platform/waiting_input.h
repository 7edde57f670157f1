// Standard input as a stream that waits for its bytes. A caller may hand the descriptor on
// with O_NONBLOCK set (its own end of a pipe made so, a terminal another program left so), and
// the C library's stream then takes "nothing yet" for the end of the input. The flag belongs
// to the open file the caller shares, so it is left as it is: a read that finds nothing waits
// with poll instead.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <streambuf>

namespace vorna::platform {

class WaitingInputBuffer final : public std::streambuf {
public:
    explicit WaitingInputBuffer(int fd) : fd_(fd) {}
    WaitingInputBuffer(const WaitingInputBuffer&) = delete;
    WaitingInputBuffer& operator=(const WaitingInputBuffer&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const ssize_t got = readSome();
        if (got <= 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    // The bytes read into the buffer: 0 at the end of the input, -1 when it cannot be read.
    ssize_t readSome() {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return -1;  // EWOULDBLOCK is the same number here
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return -1;
        }
    }

    int fd_;
    std::array<char, 4096> buffer_{};
};

}  // namespace vorna::platform
