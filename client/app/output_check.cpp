#include "client/app/output_check.h"

#include <cerrno>
#include <cstring>

namespace vorna::app {

std::string outputFailure(std::ostream& out) {
    // The buffer is synced directly, not through flush(), which does nothing once a write has
    // failed: so the system's reason is that of this attempt.
    errno = 0;
    const bool synced = out.rdbuf() == nullptr || out.rdbuf()->pubsync() != -1;
    const int reason = errno;
    if (synced && !out.fail()) return {};
    std::string text = "Cannot write the output";
    if (reason != 0) text += std::string(": ") + std::strerror(reason);
    return text;
}

}  // namespace vorna::app
