// The object behind a broker handle. For now it knows which protocol client its type tag
// chose; the protocol clients, their settings and results attach here as they land.
#pragma once

#include <cstdint>

namespace vorna::broker {

class BrokerSession {
public:
    explicit BrokerSession(uint32_t typeTag);

    BrokerSession(const BrokerSession&) = delete;
    BrokerSession& operator=(const BrokerSession&) = delete;

    bool hasProtocolClient() const { return protocolTag_ != 0; }

    // VORN or VIEW; 0 when the tag named no protocol client.
    uint32_t protocolTag() const { return protocolTag_; }

private:
    uint32_t protocolTag_ = 0;
};

}  // namespace vorna::broker
