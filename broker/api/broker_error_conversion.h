// Converts the internal result of a broker operation into the public result code.
#pragma once

#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_error_code.h"

namespace vorna::broker {

// One table lookup. An internal code without a public counterpart (the expired password,
// a list or allocation refused for an unknown user, or a value outside the enumeration)
// is logged and reported as VORNA_BROKER_ERROR_FAILED, never as success.
eVORNA_BROKER_ERROR broker_convert_error(BrokerResultCodes::eERROR_CODE code);

}  // namespace vorna::broker
