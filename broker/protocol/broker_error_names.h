// The code-name table of the broker result codes: the text of every named code, as log lines
// and diagnostics print them.
#pragma once

#include "broker/protocol/broker_results.h"

namespace vorna::broker::client {

// The code's name ("ERROR_CODE_TIMEOUT"); "UNKNOWN" for a code that has no name text.
const char* broker_error_code_name(BrokerResult::eERROR_CODE code) noexcept;

}  // namespace vorna::broker::client
