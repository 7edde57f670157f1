#include "broker/protocol/sensitive_xml.h"

#include "broker/protocol/broker_request.h"
#include "broker/transport/crypto_helpers.h"
#include "broker/transport/encrypted_data_cache.h"

namespace vorna::broker {
namespace {

crypto::SecureString toBase64(std::vector<std::uint8_t>& bytes) {
    std::string text = crypto::base64_encode(bytes);
    crypto::SecureString result(text.data(), text.size());
    crypto::wipe(text);
    crypto::wipe(bytes);
    return result;
}

}  // namespace

AuthenticationBlob encryptSensitiveXml(const crypto::SecureString& innerText,
                                       std::span<const std::uint8_t> aesKey,
                                       EVP_PKEY* recipientKey) {
    crypto::SecureBytes plain(innerText.begin(), innerText.end());
    crypto::EncryptedDataCache cache(aesKey);
    try {
        cache.set_data(plain);
        crypto::PeerSealed sealed = cache.encrypt_for_peer(recipientKey);
        AuthenticationBlob blob;
        blob.ciphertext = toBase64(sealed.second);
        blob.wrappedKey = toBase64(sealed.first);
        return blob;
    } catch (const crypto::EncryptedDataCache::FailedToEncryptAesDdk& e) {
        throw RequestEncryptionError(e.what());
    } catch (const crypto::EncryptedDataCache::FailedToEncryptSensitiveData& e) {
        throw RequestEncryptionError(e.what());
    } catch (const crypto::EncryptedDataCache::SensitiveDataEmpty& e) {
        throw RequestEncryptionError(e.what());
    }
}

}  // namespace vorna::broker
