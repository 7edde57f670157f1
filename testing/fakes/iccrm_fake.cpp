#include "testing/fakes/iccrm_fake.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "testing/support/test_certificates.h"

namespace vorna::testing {
namespace {

FakeIccResourceManager& self(void* context) {
    return *static_cast<FakeIccResourceManager*>(context);
}

}  // namespace

FakeIccResourceManager::Certificate FakeIccResourceManager::makeCertificate(
    const std::string& commonName, unsigned bits) {
    CertificateSpec spec;
    spec.subject = {{"CN", commonName}};
    spec.serial = 4711;
    spec.rsaBits = bits;
    spec.validForSeconds = 3600L * 24 * 365;
    CertificateAndKey made = vorna::testing::makeCertificate(spec);
    Certificate result;
    result.der = made.der();
    result.key.reset(made.key.release());
    result.keyBits = bits;
    return result;
}

FakeIccResourceManager::Card FakeIccResourceManager::userCard(const std::string& commonName,
                                                              unsigned bits) {
    Card card;
    card.atr = {0x3B, 0x8A, 0x80, 0x01, 0x0F};
    card.pin = "123456";
    card.certificates.push_back(makeCertificate(commonName, bits));
    return card;
}

FakeIccResourceManager::FakeIccResourceManager()
    : api_{this,      &establish,        &release,     &connect, &disconnect, &getAttrib,
           &transmit, &certificateCount, &certificate, &verify,  &signData} {}

FakeIccResourceManager::Card* FakeIccResourceManager::card(const std::string& reader) {
    auto it = readers_.find(reader);
    return it == readers_.end() ? nullptr : &it->second;
}

void FakeIccResourceManager::insert(const std::string& reader, Card card) {
    endConnections(reader);
    readers_[reader] = std::move(card);
}

void FakeIccResourceManager::pull(const std::string& reader) {
    endConnections(reader);
    readers_[reader] = Card{};
}

void FakeIccResourceManager::endConnections(const std::string& reader) {
    for (auto& [handle, connection] : connections_)
        if (connection.reader == reader) connection.removed = true;
}

uint32_t FakeIccResourceManager::usable(const Connection* connection) {
    if (connection == nullptr) return kFakeInvalidHandle;
    return connection->removed ? kFakeRemovedCard : 0;
}

FakeIccResourceManager::Connection* FakeIccResourceManager::connection(
    const quil_iccrm_card* card) {
    auto it = connections_.find(card->handle);
    return it == connections_.end() ? nullptr : &it->second;
}

uint32_t FakeIccResourceManager::establish(void* ctx, uint32_t, const void*, const void*,
                                           uint64_t* out) {
    auto& f = self(ctx);
    if (f.establishError != 0) return f.establishError;
    *out = 0xC0;
    ++f.openContexts;
    return 0;
}

uint32_t FakeIccResourceManager::release(void* ctx, uint64_t) {
    --self(ctx).openContexts;
    return 0;
}

uint32_t FakeIccResourceManager::connect(void* ctx, uint64_t, const char* reader,
                                         uint32_t shareMode, uint32_t protocols,
                                         quil_iccrm_card* out, uint32_t* active, uint32_t) {
    auto& f = self(ctx);
    auto it = f.readers_.find(reader);
    if (it == f.readers_.end()) return kFakeUnknownReader;
    if (it->second.atr.empty()) return kFakeNoSmartcard;  // a reader without a card
    out->handle = f.nextHandle_++;
    out->card_edge = it->second.cardEdge;
    *active =
        (protocols & QUIL_ICCRM_PROTOCOL_T1) ? QUIL_ICCRM_PROTOCOL_T1 : QUIL_ICCRM_PROTOCOL_T0;
    f.connections_[out->handle] = {reader};
    ++f.connectedCards;
    f.mostConnectedCards = std::max(f.mostConnectedCards, f.connectedCards);
    f.shareModes.push_back(shareMode);
    return 0;
}

uint32_t FakeIccResourceManager::disconnect(void* ctx, const quil_iccrm_card* card,
                                            uint32_t disposition) {
    auto& f = self(ctx);
    if (f.connections_.erase(card->handle) == 0) return kFakeInvalidHandle;
    f.disconnectDispositions.push_back(disposition);
    --f.connectedCards;
    return 0;
}

uint32_t FakeIccResourceManager::getAttrib(void* ctx, const quil_iccrm_card* card,
                                           uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    auto& f = self(ctx);
    if (f.attribError != 0) return f.attribError;
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    if (attribute != QUIL_ICCRM_ATTR_ATR_STRING) return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
    const auto& atr = f.readers_[c->reader].atr;
    if (*length < atr.size()) return kFakeInsufficientBuffer;
    std::memcpy(buffer, atr.data(), atr.size());
    *length = static_cast<uint32_t>(atr.size());
    return 0;
}

uint32_t FakeIccResourceManager::transmit(void* ctx, const quil_iccrm_card* card, uint32_t,
                                          const uint8_t* send, uint32_t sendLength,
                                          uint8_t* receive, uint32_t* receiveLength) {
    auto& f = self(ctx);
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    std::vector<uint8_t> command(send, send + sendLength);
    f.transmitted.push_back(command);
    if (f.transmitError != 0) return f.transmitError;
    const Card& inserted = f.readers_[c->reader];
    std::vector<uint8_t> answer =
        inserted.apdu ? inserted.apdu(command) : std::vector<uint8_t>{0x6D, 0x00};
    if (*receiveLength < answer.size()) return kFakeInsufficientBuffer;
    std::memcpy(receive, answer.data(), answer.size());
    *receiveLength = static_cast<uint32_t>(answer.size());
    return 0;
}

uint32_t FakeIccResourceManager::certificateCount(void* ctx, const quil_iccrm_card* card,
                                                  uint32_t* count) {
    auto& f = self(ctx);
    if (f.countError != 0) return f.countError;
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    *count = static_cast<uint32_t>(f.readers_[c->reader].certificates.size());
    return 0;
}

uint32_t FakeIccResourceManager::certificate(void* ctx, const quil_iccrm_card* card, uint32_t index,
                                             uint8_t* buffer, uint32_t* length, uint32_t* keyBits,
                                             uint32_t* format) {
    auto& f = self(ctx);
    if (f.onCertificate) f.onCertificate();
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    const auto& certificates = f.readers_[c->reader].certificates;
    if (index >= certificates.size()) return kFakeCardFailure;
    const Certificate& cert = certificates[index];
    *format = cert.format;
    *keyBits = cert.keyBits;
    if (*length < cert.der.size()) return kFakeInsufficientBuffer;
    std::memcpy(buffer, cert.der.data(), cert.der.size());
    *length = static_cast<uint32_t>(cert.der.size());
    return 0;
}

uint32_t FakeIccResourceManager::verify(void* ctx, const quil_iccrm_card* card, uint32_t, uint32_t,
                                        const uint8_t* pin, uint32_t pinLength, uint32_t* status,
                                        uint32_t* counter, uint8_t* indicator) {
    auto& f = self(ctx);
    ++f.verifyCalls;
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    Card& inserted = f.readers_[c->reader];
    const std::string given(reinterpret_cast<const char*>(pin), pinLength);
    f.verifiedPins.push_back(given);
    *indicator = 0;
    if (f.verifyError != 0 || f.verifyStatus != 0) {
        *status = f.verifyStatus != 0 ? f.verifyStatus : 1;
        *counter = inserted.triesLeft;
        return f.verifyError;
    }
    if (inserted.triesLeft == 0 || given != inserted.pin) {
        if (inserted.triesLeft > 0) --inserted.triesLeft;
        *status = 1;
        *counter = inserted.triesLeft;
        return kFakeWrongPin;
    }
    inserted.triesLeft = 3;
    *status = 0;
    *counter = inserted.triesLeft;
    return 0;
}

uint32_t FakeIccResourceManager::signData(void* ctx, const quil_iccrm_card* card, uint32_t index,
                                          uint32_t, uint32_t, const uint8_t* data, uint32_t length,
                                          uint8_t* out, uint32_t* outLength) {
    auto& f = self(ctx);
    ++f.signCalls;
    if (f.onSign) f.onSign();
    Connection* c = f.connection(card);
    if (const uint32_t refused = usable(c); refused != 0) return refused;
    if (f.signFailures > 0) {
        --f.signFailures;
        return kFakeCardFailure;
    }
    const auto& certificates = f.readers_[c->reader].certificates;
    if (index >= certificates.size()) return kFakeCardFailure;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(certificates[index].key.get(), nullptr);
    std::size_t size = *outLength;
    const bool ok = pctx != nullptr && EVP_PKEY_sign_init(pctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_sign(pctx, out, &size, data, length) > 0;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return kFakeCardFailure;
    *outLength = static_cast<uint32_t>(size);
    return 0;
}

}  // namespace vorna::testing
