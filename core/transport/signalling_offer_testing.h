// The local context the signalling tests and the signalling conversation fuzz program offer
// from: what the data manager would put there for one UDP media connection with AES-256-GCM.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/transport/vsdp.h"

namespace vorna::testing {

inline void fillSignallingLocalContext(quil_vsdp_session& s) {
    s.local_ea_length = 4;
    std::memcpy(s.local_ea, "\x08\x01\x10\x02", 4);
    quil_interop_ctxt& l = s.local;
    l.udp_port_present = 1;
    l.udp_port = 50010;
    l.encodings_present = l.data_1 = l.data_2_supported = l.data_2_enabled = 1;
    l.encapsulations_present = l.encap_udp = 1;
    l.transport_header_present = l.transport_header = 1;  // extended offers only
    l.retry_timeout_present = 1;                          // cleared for a legacy host
    l.retry_timeout = 1200;
    l.encryption_present = l.aes256.enabled = 1;
    for (int i = 0; i < 32; ++i) l.aes256.key[i] = static_cast<uint8_t>(0x30 + i);
    l.aes256.salt = 0x0BADCAFE;
    l.aes256.spi = 0x500;
}

}  // namespace vorna::testing
