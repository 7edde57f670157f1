// The connect XML: the one text the client hands the core library to open a session.
#pragma once

#include <string>

#include "broker/protocol/broker_results.h"

namespace vorna::broker {

// The broker's own gateways and target markup when the answer carried it; otherwise a
// target element built from the connection's values, each escaped so that no broker text
// can add elements. A broker session key follows in its own element, escaped too.
std::string render_connect_xml(const client::cDESKTOP_TARGET& target);

}  // namespace vorna::broker
