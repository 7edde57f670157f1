#include "broker/transport/smart_card_authenticator.h"

#include <array>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "broker/runtime/broker_log.h"
#include "broker/transport/crypto_helpers.h"
#include "broker/transport/tls_handles.h"

namespace vorna::broker {
namespace {

constexpr std::size_t kAtrBufferBytes = 36;
constexpr std::size_t kCertificateBufferBytes = 6144;
constexpr std::size_t kApduAnswerBytes = 65545;
constexpr std::size_t kSignatureBufferBytes = 1024;
constexpr uint32_t kSignAlgorithm = 0;

// The PIN-verify command header whose PIN field the relay compares: VERIFY, PIN reference 80,
// eight data bytes.
constexpr std::array<uint8_t, 5> kVerifyPinHeader = {0x00, 0x20, 0x00, 0x80, 0x08};
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kPinPadding = 0xFF;

constexpr uint32_t kInvalidHandle = 0x80100003;
// The card's verdicts on a PIN it was given: wrong, or wrong too often.
constexpr uint32_t kWrongPin = 0x8010006B;
constexpr uint32_t kPinBlocked = 0x8010006C;

// The card messages, as the log shows them.
constexpr char kEstablishFailed[] = "Smart card: Failed to establish context with error 0x%X";
constexpr char kConnectFailed[] = "Smart card: Failed to connect with error 0x%X";
constexpr char kAtrFailed[] = "Smart card: Failed to get ATR with error 0x%X";
constexpr char kInvalidCertificateIndex[] = "Smart card: Invalid certificate index %d";
constexpr char kCertificateReadFailed[] =
    "Smart card: Failed to get certificate with error 0x%X and format %d";
constexpr char kCertificateParseFailed[] = "Smart card: Failed to get certificate";
constexpr char kVerifyFailed[] = "Smart card: Failed to verify the pin with error 0x%X";
constexpr char kNoPinNoVerify[] = "Smart card: No PIN given; the PIN is not verified.";
constexpr char kRejectedPinNotSent[] =
    "Smart card: The card has rejected this PIN; it is not sent to the card again.";
constexpr char kApduPinMismatch[] = "Smart card: APDU contains a pin request with incorrect pin.";
constexpr char kApduDecodeFailed[] = "Smart card: Failed to decode the APDU.";
constexpr char kNoPinNoRelay[] =
    "Smart card: No PIN given; the PIN verification is not sent to the card.";
constexpr char kTransmitFailed[] = "Smart card: Failed to send APDU with error 0x%X";
constexpr char kNonceDecodeFailed[] = "Smart card: Failed to decode nonce %s";
constexpr char kVerifyForSigningFailed[] =
    "Smart card: Failed to verify the pin for signing with error 0x%X";
constexpr char kVerifyOnSigningFailed[] =
    "Smart card: Failed to verify the pin on signing with error 0x%X";
constexpr char kSignFailed[] = "Smart card: Failed to sign nonce with error 0x%X";

// Card messages go to the broker log at detail level with result code 0.
#define CARD_LOG(...) broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0, __VA_ARGS__)

template <class Bytes>
void appendHex(Bytes bytes, std::size_t count, crypto::SecureString& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decodeHex(std::string_view text, crypto::SecureBytes& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// DER to PEM; empty when the bytes are not a certificate.
std::string derToPem(const uint8_t* der, std::size_t length) {
    const unsigned char* cursor = der;
    broker_link::tls::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    if (!certificate) return {};
    broker_link::tls::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

SmartCardAuthenticator::SmartCardAuthenticator(const quil_iccrm_api& resourceManager,
                                               std::string_view readerName,
                                               uint32_t certificateIndex, std::string_view pin,
                                               uint32_t shareMode)
    : rm_(resourceManager), certificateIndex_(certificateIndex), pin_(crypto::secureText(pin)) {
    try {
        open(readerName, shareMode);
    } catch (...) {
        // No destructor runs for an object whose construction fails: what the opening got from
        // the resource manager goes back here, or an exclusive card stays locked to every
        // other program until this one ends.
        close();
        crypto::wipe(pin_);
        throw;
    }
}

SmartCardAuthenticator::SmartCardAuthenticator(std::string_view readerName,
                                               uint32_t certificateIndex, std::string_view pin,
                                               uint32_t shareMode)
    : SmartCardAuthenticator(quil_iccrm_default_api(), readerName, certificateIndex, pin,
                             shareMode) {}

SmartCardAuthenticator::~SmartCardAuthenticator() {
    close();
    crypto::wipe(pin_);
}

void SmartCardAuthenticator::close() {
    if (cardOpen_) rm_.scard_disconnect(rm_.context, &card_, QUIL_ICCRM_LEAVE_CARD);
    cardOpen_ = false;
    if (contextOpen_) rm_.scard_release_context(rm_.context, context_);
    contextOpen_ = false;
}

void SmartCardAuthenticator::open(std::string_view readerName, uint32_t shareMode) {
    if (!connectCard(readerName, shareMode) || !readAtr() || !readCertificate()) return;
    const uint32_t rv = verifyPin();
    if (rv != 0 || pin_status_ != 0) CARD_LOG(kVerifyFailed, rv);
}

bool SmartCardAuthenticator::connectCard(std::string_view readerName, uint32_t shareMode) {
    uint32_t rv = rm_.scard_establish_context(rm_.context, QUIL_ICCRM_SCOPE_USER, nullptr, nullptr,
                                              &context_);
    if (rv != 0) {
        context_ = 0;
        CARD_LOG(kEstablishFailed, rv);
        return false;
    }
    contextOpen_ = true;

    const std::string reader(readerName);
    rv = rm_.scard_connect(rm_.context, context_, reader.c_str(), shareMode,
                           QUIL_ICCRM_PROTOCOL_T0 | QUIL_ICCRM_PROTOCOL_T1, &card_,
                           &activeProtocol_, 0);
    if (rv != 0) {
        CARD_LOG(kConnectFailed, rv);
        return false;
    }
    cardOpen_ = true;
    return true;
}

bool SmartCardAuthenticator::readAtr() {
    std::array<uint8_t, kAtrBufferBytes> atr{};
    uint32_t atrLength = static_cast<uint32_t>(atr.size());
    const uint32_t rv = rm_.scard_get_attrib(rm_.context, &card_, QUIL_ICCRM_ATTR_ATR_STRING,
                                             atr.data(), &atrLength);
    if (rv != 0) {
        CARD_LOG(kAtrFailed, rv);
        return false;
    }
    crypto::SecureString atrHex;
    appendHex(atr.data(), std::min<std::size_t>(atrLength, atr.size()), atrHex);
    atr_.assign(atrHex.begin(), atrHex.end());
    return true;
}

bool SmartCardAuthenticator::readCertificate() {
    uint32_t count = 0;
    uint32_t rv = rm_.scard_csp_get_certificate_count(rm_.context, &card_, &count);
    if (rv != 0 || certificateIndex_ >= count) {
        CARD_LOG(kInvalidCertificateIndex, static_cast<int>(certificateIndex_));
        return false;
    }

    std::vector<uint8_t> der(kCertificateBufferBytes);
    uint32_t derLength = static_cast<uint32_t>(der.size());
    uint32_t format = 0;
    rv = rm_.scard_csp_get_certificate(rm_.context, &card_, certificateIndex_, der.data(),
                                       &derLength, &keyBits_, &format);
    if (rv != 0 || format != 0) {
        CARD_LOG(kCertificateReadFailed, rv, static_cast<int>(format));
        return false;
    }
    certificate_ = derToPem(der.data(), std::min<std::size_t>(derLength, der.size()));
    if (certificate_.empty()) {
        CARD_LOG(kCertificateParseFailed);
        return false;
    }
    return true;
}

uint32_t SmartCardAuthenticator::verifyPin() {
    // A verification without a PIN can only fail and would cost the user one of the card's
    // remaining attempts.
    if (pin_.empty()) {
        pin_status_ = 2;
        CARD_LOG(kNoPinNoVerify);
        return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
    }
    // Each wrong PIN costs one of the card's few attempts (a PIV card blocks after three):
    // a PIN the card has judged wrong is never sent again.
    if (pin_rejection_ != 0) {
        pin_status_ = 2;
        CARD_LOG(kRejectedPinNotSent);
        return pin_rejection_;
    }
    crypto::SecureBytes pinBytes(pin_.begin(), pin_.end());
    uint32_t status = 2;
    const uint32_t rv = rm_.scard_csp_verify(
        rm_.context, &card_, certificateIndex_, QUIL_ICCRM_PIN_TEXT, pinBytes.data(),
        static_cast<uint32_t>(pinBytes.size()), &status, &pin_counter_, &pinIndicator_);
    pin_status_ = rv == 0 ? status : 2;
    if (rv == kWrongPin || rv == kPinBlocked) {
        pin_rejection_ = rv;
    } else if (rv == 0 && status != 0) {
        pin_rejection_ = kWrongPin;
    }
    return rv;
}

bool SmartCardAuthenticator::refusesVerifyWithoutPin(const crypto::SecureBytes& command) const {
    if (!pin_.empty() || command.size() < 6 || command[1] != kInsVerify) return false;
    // The data follow a one-byte Lc, or, in an extended-length command, a 00 and a two-byte Lc.
    std::size_t dataStart = 5, dataLength = command[4];
    if (dataLength == 0 && command.size() >= 8) {
        dataStart = 7;
        dataLength = static_cast<std::size_t>(command[5]) << 8 | command[6];
    }
    dataLength = std::min(dataLength, command.size() - dataStart);
    for (std::size_t i = 0; i < dataLength; ++i)
        if (command[dataStart + i] != kPinPadding) return false;  // the broker brought a PIN
    return dataLength > 0;
}

void SmartCardAuthenticator::warnOnPinMismatch(const crypto::SecureBytes& command) const {
    if (command.size() < kVerifyPinHeader.size() + pin_.size() ||
        !std::equal(kVerifyPinHeader.begin(), kVerifyPinHeader.end(), command.begin()))
        return;
    for (std::size_t i = 0; i < pin_.size(); ++i) {
        if (command[kVerifyPinHeader.size() + i] != static_cast<uint8_t>(pin_[i])) {
            CARD_LOG(kApduPinMismatch);
            return;
        }
    }
}

crypto::SecureString SmartCardAuthenticator::relay_apdu(std::string_view apduHex) {
    crypto::SecureBytes command;
    if (!decodeHex(apduHex, command)) {
        CARD_LOG(kApduDecodeFailed);
        return {};
    }
    if (refusesVerifyWithoutPin(command)) {
        CARD_LOG(kNoPinNoRelay);
        return {};
    }
    warnOnPinMismatch(command);
    if (!cardOpen_) {
        CARD_LOG(kTransmitFailed, kInvalidHandle);
        return {};
    }

    crypto::SecureBytes answer(kApduAnswerBytes, 0);
    uint32_t answerLength = static_cast<uint32_t>(answer.size());
    const uint32_t rv =
        rm_.scard_transmit(rm_.context, &card_, activeProtocol_, command.data(),
                           static_cast<uint32_t>(command.size()), answer.data(), &answerLength);
    if (rv != 0) {
        CARD_LOG(kTransmitFailed, rv);
        return {};
    }
    crypto::SecureString hex;
    appendHex(answer.data(), std::min<std::size_t>(answerLength, answer.size()), hex);
    return hex;
}

std::string SmartCardAuthenticator::sign_nonce(std::string_view nonceBase64) {
    crypto::SecureBytes nonce;
    if (!crypto::base64_decode_block(nonceBase64, nonce)) {
        const std::string text(nonceBase64);
        CARD_LOG(kNonceDecodeFailed, text.c_str());
        return {};
    }
    std::string signature;
    if (!sign(nonce, signature)) return {};
    return signature;
}

bool SmartCardAuthenticator::sign(const crypto::SecureBytes& data, std::string& signature) {
    if (pin_status_ != 0) {
        const uint32_t rv = verifyPin();
        if (rv != 0 || pin_status_ != 0) {
            CARD_LOG(kVerifyForSigningFailed, rv);
            return false;
        }
    }
    std::array<uint8_t, kSignatureBufferBytes> out{};
    auto signOnce = [&](uint32_t& length) {
        length = static_cast<uint32_t>(out.size());
        return rm_.scard_csp_sign_data(rm_.context, &card_, certificateIndex_, keyBits_,
                                       kSignAlgorithm, data.data(),
                                       static_cast<uint32_t>(data.size()), out.data(), &length);
    };
    uint32_t length = 0;
    uint32_t rv = signOnce(length);
    if (rv != 0) {
        // The card may have dropped its PIN state (another application, a reset): verify again
        // once.
        const uint32_t verified = verifyPin();
        if (verified != 0 || pin_status_ != 0) {
            CARD_LOG(kVerifyOnSigningFailed, verified);
            return false;
        }
        rv = signOnce(length);
        if (rv != 0) {
            CARD_LOG(kSignFailed, rv);
            return false;
        }
    }
    signature =
        crypto::base64_encode(std::span(out.data(), std::min<std::size_t>(length, out.size())));
    return true;
}

}  // namespace vorna::broker
