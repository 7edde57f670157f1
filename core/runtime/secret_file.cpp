#include "core/runtime/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime/secure_wipe.h"
#include "platform/regular_file.h"

namespace {

// Closes the descriptor whichever way the read ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

ssize_t readSome(int fd, void* into, size_t length) {
    ssize_t n = 0;
    do {
        n = ::read(fd, into, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

void wipe(std::string& text) {
    quil_secure_wipe(text.data(), text.size());
    text.clear();
}

// Fills `text` (already its final size) from the descriptor; false when the file ends early
// or goes on past that size.
bool readExactly(int fd, std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = readSome(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    char beyond = 0;
    ssize_t more = readSome(fd, &beyond, 1);
    quil_secure_wipe(&beyond, sizeof beyond);
    return more == 0;
}

}  // namespace

int32_t quil_read_secret_file(const char* path, size_t max_size, std::string* out) {
    if (out == nullptr) return QUIL_ERR_NULL_PTR;
    wipe(*out);
    if (path == nullptr) return QUIL_ERR_NULL_PTR;
    struct stat st {};
    Descriptor fd(vorna::platform::openRegularFileForReading(path, st));
    if (fd.get() < 0 || st.st_size < 0) return QUIL_ERR_FAILURE;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return QUIL_ERR_FAILURE;
    if (static_cast<uintmax_t>(st.st_size) > max_size) return QUIL_ERR_NO_ROOM;
    // One allocation of the final size: growing the text would free earlier blocks that
    // hold parts of it.
    out->resize(static_cast<size_t>(st.st_size));
    if (!readExactly(fd.get(), *out)) {
        wipe(*out);
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}
