// Temporary PRI context for the session until the PRI module lands; only the fields the
// session touches. Tests write the negotiated values here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/api/session_pri.h"

namespace vorna::session {

struct StandinPriContext {
    bool present = true;
    std::string peerAddress;
    std::string serverName;
    uint16_t ssigPort = 4172;
    std::string tag;
    bool tagBrokered = false;
    bool aesGcm128 = true;
    bool aesGcm256 = true;
    NegotiatedMedia media;
    ResumeOffer resume;
};

// The context and its lock.
StandinPriContext& standinPri();
std::mutex& standinPriLock();

}  // namespace vorna::session
