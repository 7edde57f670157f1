#include "core/api/session_pri_standin.h"

#include <cstring>

namespace vorna::session {

StandinPriContext& standinPri() {
    static StandinPriContext context;
    return context;
}

std::mutex& standinPriLock() {
    static std::mutex lock;
    return lock;
}

bool priNegotiatedMedia(NegotiatedMedia* out) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return false;
    *out = standinPri().media;
    return true;
}

bool priResumeOffer(ResumeOffer* out) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return false;
    *out = standinPri().resume;
    return true;
}

bool priAesGcmEnabled(bool* anyEnabled) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return false;
    *anyEnabled = standinPri().aesGcm128 || standinPri().aesGcm256;
    return true;
}

int32_t priSetPeerAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return -502;
    standinPri().peerAddress = address.substr(0, 255);
    return 0;
}

void priSetServerNameAndPort(const std::string& serverName, uint16_t port) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return;
    standinPri().serverName = serverName.substr(0, 255);
    standinPri().ssigPort = port;
}

bool priSetSsigPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    if (!standinPri().present) return false;
    standinPri().ssigPort = port;
    return true;
}

int32_t priSetTag(const std::string& tag, bool brokered) {
    std::lock_guard<std::mutex> lock(standinPriLock());
    standinPri().tag = tag.substr(0, 127);
    standinPri().tagBrokered = brokered;
    return 0;
}

}  // namespace vorna::session
