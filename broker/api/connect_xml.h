// The connect XML: the one text the client hands the core library to open a session.
#pragma once

#include "broker/protocol/broker_results.h"
#include "broker/runtime/secure_string.h"

namespace vorna::broker {

// The broker's own gateways and target markup when the answer carried it; otherwise a
// target element built from the connection's values, each escaped so that no broker text
// can add elements. A broker session key follows in its own element, escaped too. The text
// holds that key: it is built in memory that is wiped on release.
SecureString render_connect_xml(const client::cDESKTOP_TARGET& target);

}  // namespace vorna::broker
