// Named values travelling between client, broker and agent (hello, client-to-agent,
// to-client, broker-to-client, agent-to-client and provisioning variables).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vorna::broker {

struct Variable {
    std::string name;
    std::string value;
};

// Entry number (0, 1, 2 ... in document or insertion order) to variable. Ordered, so that
// a request writes its variables in a stable order.
using VariableMap = std::map<uint32_t, Variable>;

}  // namespace vorna::broker
