// vorna_client_cli: the client program. The start-up lives in client_program.cpp; this file
// wires in the broker library and the session views.

#include <unistd.h>

#include <iostream>

#include "broker/api/vorna_broker.h"
#include "client/app/app_logger.h"
#include "client/app/broker_log_hook.h"
#include "client/app/client_program.h"
#include "platform/standard_descriptors.h"
#include "platform/waiting_input.h"

int main(int argc, char** argv) {
    vorna::platform::reserveStandardDescriptors();  // before anything opens a file
    vorna::app::StartupHooks hooks;
    hooks.installBrokerLogging = [] {
        vorna_broker_set_log_function(vorna::app::brokerLogSink);
        vorna_broker_set_session_log_id_function(vorna::app::brokerSessionLogIdSink);
    };
    // The redirect hand-over and the session views come with the pre-session and in-session
    // parts of the program; without them the start-up says so and ends (client_program.h).
    // Extra arguments are read from standard input even where the caller left it non-blocking.
    vorna::platform::WaitingInputBuffer inputBuffer(STDIN_FILENO);
    std::istream input(&inputBuffer);
    return vorna::app::runClient(argc, argv, hooks, {input, std::cout, std::cerr});
}
