// The envelope every broker-protocol request shares: the XML prologue, the root element
// vorna-client with the request's version, and the body the request class writes.
#pragma once

#include <stdexcept>
#include <string>

#include "broker/protocol/version.h"
#include "broker/protocol/xml_request_writer.h"

namespace vorna::broker {

// The prologue line and the root start tag, e.g. <vorna-client version="2.1">, each with CR LF.
std::string xml_envelope_begin(const Version& version);
// "</vorna-client>\r\n"
std::string xml_envelope_end();

// A 2.2 request whose sensitive part could not be encrypted (the recipient's key is not RSA, or
// the cryptographic library failed). Nothing of the request was produced.
class RequestEncryptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class iVornaBrokerRequest {
public:
    explicit iVornaBrokerRequest(const Version& version) : version_(version) {}
    virtual ~iVornaBrokerRequest() = default;
    iVornaBrokerRequest(const iVornaBrokerRequest&) = delete;
    iVornaBrokerRequest& operator=(const iVornaBrokerRequest&) = delete;

    virtual void buildXmlMessageBody(XmlRequestWriter& out) const = 0;

    // The whole document, in memory that is wiped on release. Throws RequestEncryptionError
    // when a 2.2 request cannot encrypt its sensitive part.
    SecureString buildXmlMessage() const;

    const Version& version() const noexcept { return version_; }

private:
    Version version_;
};

}  // namespace vorna::broker
