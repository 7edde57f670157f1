// What the session state machine reads and writes in the PRI context (private to core/api).
// Each call takes the PRI lock around its access.
#pragma once

#include <cstdint>
#include <string>

namespace vorna::session {

// Media types the host both offered and accepted.
struct NegotiatedMedia {
    bool usb = false;
    bool kmp = false;
    bool img = false;
    bool hda = false;
    bool ddc = false;
    bool collaboration = false;
    bool vchan = false;
};

// The session-resume terms the signalling layer negotiated.
struct ResumeOffer {
    bool negotiated = false;
    uint32_t timeoutSeconds = 0;
    bool dataPresent = false;
    uint8_t data[32] = {};
};

// false when there is no PRI context.
bool priNegotiatedMedia(NegotiatedMedia* out);
bool priResumeOffer(ResumeOffer* out);
// Whether AES-GCM-128 or AES-GCM-256 is enabled.
bool priAesGcmEnabled(bool* anyEnabled);
// The session target's address (at most 255 characters); -502 without a context.
int32_t priSetPeerAddress(const std::string& address);
// Server name indication (at most 255 characters) and signalling port.
void priSetServerNameAndPort(const std::string& serverName, uint16_t port);
// false without a context.
bool priSetSsigPort(uint16_t port);
// Sets the session tag (at most 127 characters); 0 or the tag decoder's failure.
int32_t priSetTag(const std::string& tag, bool brokered);

}  // namespace vorna::session
