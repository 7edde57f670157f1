// An ordered list of DER-encoded X.509 certificates: the CA list handed to the transport,
// the server chain seen during a handshake (index = depth) and a certificate result's chain.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Security {

class cX509_CERT_CHAIN {
public:
    size_t size() const { return slots_.size(); }

    // With buffer == nullptr only *length is set. Fails for a bad index, a null length or a
    // buffer shorter than the certificate.
    bool get_cert(size_t index, uint8_t* buffer, size_t* length) const;

    // Grows the list with empty slots up to and including index.
    void set_cert(size_t index, const uint8_t* der, size_t length);
    void set_cert(size_t index, X509* certificate);
    // Parses one PEM certificate; false and nothing stored when the text holds none.
    bool set_cert(size_t index, std::string_view pem);

    // Convenience views over a slot; empty for a slot never set or out of range.
    const std::string& der(size_t index) const;

    bool operator==(const cX509_CERT_CHAIN&) const = default;

private:
    std::vector<std::string> slots_;
};

}  // namespace Security
