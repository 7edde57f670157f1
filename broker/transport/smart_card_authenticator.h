// Opens a smart card for broker log-on: connects to the reader, reads the ATR and the chosen
// certificate, verifies the PIN; then relays the broker's APDUs to the card and has the card sign
// the broker's nonces. All card access goes through the local resource manager (quil_iccrm).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/transport/quil_iccrm.h"
#include "broker/transport/secure_memory.h"

namespace vorna::broker {

class SmartCardAuthenticator {
public:
    // Never throws for card problems: it logs and leaves the object unusable (is_connected false).
    SmartCardAuthenticator(const quil_iccrm_api& resourceManager, std::string_view readerName,
                           uint32_t certificateIndex, std::string_view pin, uint32_t shareMode);
    // Over the resource manager the library carries.
    SmartCardAuthenticator(std::string_view readerName, uint32_t certificateIndex,
                           std::string_view pin, uint32_t shareMode);
    ~SmartCardAuthenticator();
    SmartCardAuthenticator(const SmartCardAuthenticator&) = delete;
    SmartCardAuthenticator& operator=(const SmartCardAuthenticator&) = delete;

    // The card was opened, the certificate read and the PIN accepted.
    bool is_connected() const noexcept { return pin_status_ == 0; }

    const std::string& atr() const noexcept { return atr_; }
    // PEM text; empty when the card could not be used.
    const std::string& certificate() const noexcept { return certificate_; }
    // The card edge's PIN counter from the last verification (the remaining attempts).
    uint32_t pin_counter() const noexcept { return pin_counter_; }
    // The card has judged the PIN wrong (or blocked): it is not sent to the card again, and
    // whatever needs it (signing) fails.
    bool pin_rejected() const noexcept { return pin_rejection_ != 0; }

    // The card's answer (data and status word) as upper-case hex; empty on failure.
    crypto::SecureString relay_apdu(std::string_view apduHex);
    // The signature of the Base64 nonce, Base64-encoded; empty on failure.
    std::string sign_nonce(std::string_view nonceBase64);

private:
    void open(std::string_view readerName, uint32_t shareMode);
    // The stages of open, each false (and logged) when it fails; what they opened is given
    // back by close.
    bool connectCard(std::string_view readerName, uint32_t shareMode);
    bool readAtr();
    bool readCertificate();
    // Gives back the card and the context that are open.
    void close();
    // Verifies the PIN through the card edge; fills pin_status_. Returns the call's result,
    // or the card's earlier refusal without asking it again.
    uint32_t verifyPin();
    bool sign(const crypto::SecureBytes& data, std::string& signature);
    bool refusesVerifyWithoutPin(const crypto::SecureBytes& command) const;
    void warnOnPinMismatch(const crypto::SecureBytes& command) const;

    const quil_iccrm_api& rm_;
    uint64_t context_ = 0;
    bool contextOpen_ = false;
    quil_iccrm_card card_{};
    bool cardOpen_ = false;
    uint32_t activeProtocol_ = 0;
    uint32_t pin_status_ = 2;
    uint32_t certificateIndex_;
    uint32_t keyBits_ = 0;
    uint8_t pinIndicator_ = 0;
    crypto::SecureString pin_;
    std::string atr_;
    std::string certificate_;
    uint32_t pin_counter_ = 0;
    uint32_t pin_rejection_ = 0;  // the card's answer to a PIN it refused; 0 while none
};

}  // namespace vorna::broker
