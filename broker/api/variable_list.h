// The object behind a variable-list handle.
#pragma once

#include "broker/api/vorna_broker.h"
#include "broker/runtime/variable_map.h"

struct vorna_broker_variable_list {
    vorna::broker::VariableMap variables;
};
