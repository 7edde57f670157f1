#include "broker/runtime/regular_file_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/regular_file.h"

namespace vorna::broker {
namespace {

// Closes the descriptor however the read ends, a throw for want of memory included.
class ClosedAtEnd {
public:
    explicit ClosedAtEnd(int fd) : fd_(fd) {}
    ~ClosedAtEnd() { ::close(fd_); }
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

private:
    int fd_;
};

}  // namespace

FileTextResult read_regular_file_text(const std::string& path, std::string& text) {
    struct stat info {};
    const int fd = platform::openRegularFileForReading(path.c_str(), info);
    if (fd < 0) {
        return FileTextResult::NotOpened;
    }
    const ClosedAtEnd closed(fd);
    return platform::readToEnd(fd, text) ? FileTextResult::Read : FileTextResult::ReadFailed;
}

}  // namespace vorna::broker
