// The session certificate a 2.2 broker sends in its hello answer: a self-signed RSA
// certificate whose key the client seals credentials for, and the private key with which the
// test broker opens what the client sealed.
#pragma once

#include <string>

namespace vorna::testing {

struct SessionCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    // A fresh 2048-bit RSA key and its certificate; throws std::runtime_error on failure.
    static SessionCertificate generate();

    // The session-certificate element of a 2.2 answer holding this certificate.
    std::string element() const;
};

}  // namespace vorna::testing
