// An in-memory smart-card resource manager: readers with cards that hold certificates and their
// keys, a PIN with a retry counter, and a scripted APDU answer. It records what the code under
// test asked of it and can be told to fail any step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "broker/transport/crypto_helpers.h"
#include "broker/transport/quil_iccrm.h"

namespace vorna::testing {

class FakeIccResourceManager {
public:
    struct Certificate {
        std::vector<uint8_t> der;
        crypto::EvpPkeyPtr key;  // the card's private key for this certificate
        uint32_t keyBits = 0;
        uint32_t format = 0;
    };

    struct Card {
        std::vector<uint8_t> atr;
        std::vector<Certificate> certificates;
        std::string pin;
        uint32_t triesLeft = 3;
        uint32_t cardEdge = 3;
        // Answers an APDU (data and status word); by default "6D00".
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> apdu;
    };

    // A self-signed RSA certificate with its key, as a card would hold it.
    static Certificate makeCertificate(const std::string& commonName, unsigned bits = 2048);
    // A log-on card: a typical ATR, the PIN "123456" and one such certificate.
    static Card userCard(const std::string& commonName, unsigned bits = 2048);

    FakeIccResourceManager();
    FakeIccResourceManager(const FakeIccResourceManager&) = delete;
    FakeIccResourceManager& operator=(const FakeIccResourceManager&) = delete;

    // A card put into the reader: a card there before has been taken out, so its connections
    // answer SCARD_W_REMOVED_CARD from now on, as a PC/SC handle does.
    void insert(const std::string& reader, Card card);
    // The card taken out: the reader is empty and its connections answer SCARD_W_REMOVED_CARD.
    void pull(const std::string& reader);
    Card* card(const std::string& reader);

    const quil_iccrm_api& api() const noexcept { return api_; }

    // Failure injection: a non-zero value makes that call fail with it.
    uint32_t establishError = 0;
    uint32_t attribError = 0;
    uint32_t countError = 0;
    uint32_t transmitError = 0;
    // Signing fails this many times before it succeeds.
    int signFailures = 0;
    // PIN verification answers with this code, whatever the PIN, and leaves the tries alone...
    uint32_t verifyError = 0;
    // ...or, when this is non-zero, succeeds but reports this status (the PIN not verified).
    uint32_t verifyStatus = 0;
    // Runs as each signing starts (a cancel made while the card works, say).
    std::function<void()> onSign;
    // Runs as each certificate read starts, before the card is looked at.
    std::function<void()> onCertificate;

    // What the code under test did.
    int openContexts = 0;
    int connectedCards = 0;
    int mostConnectedCards = 0;        // the most connected at one time
    std::vector<uint32_t> shareModes;  // of each connect, in order
    int verifyCalls = 0;
    int signCalls = 0;
    std::vector<std::string> verifiedPins;
    std::vector<std::vector<uint8_t>> transmitted;
    std::vector<uint32_t> disconnectDispositions;

private:
    struct Connection {
        std::string reader;
        bool removed = false;  // the card it was made to has left the reader
    };
    Connection* connection(const quil_iccrm_card* card);
    void endConnections(const std::string& reader);
    static uint32_t usable(const Connection* connection);

    static uint32_t establish(void*, uint32_t, const void*, const void*, uint64_t*);
    static uint32_t release(void*, uint64_t);
    static uint32_t connect(void*, uint64_t, const char*, uint32_t, uint32_t, quil_iccrm_card*,
                            uint32_t*, uint32_t);
    static uint32_t disconnect(void*, const quil_iccrm_card*, uint32_t);
    static uint32_t getAttrib(void*, const quil_iccrm_card*, uint32_t, uint8_t*, uint32_t*);
    static uint32_t transmit(void*, const quil_iccrm_card*, uint32_t, const uint8_t*, uint32_t,
                             uint8_t*, uint32_t*);
    static uint32_t certificateCount(void*, const quil_iccrm_card*, uint32_t*);
    static uint32_t certificate(void*, const quil_iccrm_card*, uint32_t, uint8_t*, uint32_t*,
                                uint32_t*, uint32_t*);
    static uint32_t verify(void*, const quil_iccrm_card*, uint32_t, uint32_t, const uint8_t*,
                           uint32_t, uint32_t*, uint32_t*, uint8_t*);
    static uint32_t signData(void*, const quil_iccrm_card*, uint32_t, uint32_t, uint32_t,
                             const uint8_t*, uint32_t, uint8_t*, uint32_t*);

    quil_iccrm_api api_;
    std::map<std::string, Card> readers_;
    std::map<uint64_t, Connection> connections_;
    uint64_t nextHandle_ = 0x100;
};

// PC/SC and card-edge codes the fake answers with.
inline constexpr uint32_t kFakeNoSmartcard = 0x8010000C;
inline constexpr uint32_t kFakeUnknownReader = 0x80100009;
inline constexpr uint32_t kFakeInvalidHandle = 0x80100003;
inline constexpr uint32_t kFakeInsufficientBuffer = 0x80100008;
inline constexpr uint32_t kFakeWrongPin = 0x8010006B;
inline constexpr uint32_t kFakeCardFailure = 0x8010002F;
inline constexpr uint32_t kFakeRemovedCard = 0x80100069;

}  // namespace vorna::testing
