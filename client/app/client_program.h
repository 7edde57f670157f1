#pragma once
// The client program's start-up, from the command line to the session views.
//
// Exit codes:
//   the settings tool's own code  first argument "config" (-1 when it cannot be started,
//       128 + the signal when it crashed, 128 + SIGKILL when it was stopped for running too
//       long; the tool's refusal 1, without starting it, for an argument that is not UTF-8)
//   0   help or version printed; an OpenID Connect redirect handled; a normal end
//   -1  the log could not be opened; the command line (or its extra options) did not parse
//   1   an exception reached the start-up (extra options that are not JSON among them); the
//       help or the version could not be written
//   2   the start-up completed but this build has no session views to run (see
//       kExitNoSessionViews)

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "client/app/app_logger.h"

namespace vorna::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = -1;
inline constexpr int kExitException = 1;
inline constexpr int kExitNoSessionViews = 2;

// The session views (pre-session pages, in-session windows, automation): they run the session
// loop and return the program's exit code.
class ISessionViews {
public:
    virtual ~ISessionViews() = default;
    virtual int run() = 0;
};

struct StartupChoices {
    std::string locale;
    bool testMode = false;
    std::string automationPort;
    int32_t securityMode = 1;
    std::string connectionAddress;  // the broker, else the hard host
    bool addressIsHardHost = false;
};

// What the start-up reaches in neighbouring parts of the program.
struct StartupHooks {
    // Installs the broker library's log and session-log-id functions.
    std::function<void()> installBrokerLogging;
    // Hands an OpenID Connect redirect to the running client; an empty text when it was
    // taken, else why not.
    std::function<std::string(const std::string& uri)> handOverRedirect;
    // Makes the session views; null while this build has none.
    std::function<std::unique_ptr<ISessionViews>(const StartupChoices&)> makeSessionViews;
};

struct StartupStreams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// Runs the program; argv's password values are masked in place once copied.
int runClient(int argc, char** argv, const StartupHooks& hooks, const StartupStreams& streams);

}  // namespace vorna::app
