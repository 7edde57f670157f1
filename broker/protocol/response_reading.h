// The base of every response object of the broker protocol and the small reading steps the
// response readers share: element lookup, child texts, attributes, an element written back
// as markup, and the session certificate list of the 2.2 answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "broker/protocol/parsing_error.h"
#include "broker/protocol/response_document.h"
#include "broker/protocol/version.h"
#include "broker/runtime/secure_string.h"
#include "broker/transport/tls_handles.h"

namespace vorna::broker {

class iVornaBrokerResponse {
public:
    explicit iVornaBrokerResponse(const Version& version) : version_(version) {}
    virtual ~iVornaBrokerResponse() = default;

    const Version& version() const noexcept { return version_; }

private:
    Version version_;
};

using BrokerResponsePtr = std::unique_ptr<iVornaBrokerResponse>;
using BrokerResponseResult = ParseResult<BrokerResponsePtr>;

// An element's name and text (its character data, plain and CDATA pieces joined; empty when
// it has none). The secure form is for texts that are wiped when freed.
std::string_view element_name(const XmlNode& node);
std::string element_text(const XmlNode& node);
SecureString element_secure_text(const XmlNode& node);

// The first child element named exactly `name`, then its next sibling element of that name.
const XmlNode* find_child(const XmlNode& parent, std::string_view name);
const XmlNode* next_named_sibling(const XmlNode& node, std::string_view name);
// Every child element named `name`, in document order.
std::vector<const XmlNode*> children_named(const XmlNode& parent, std::string_view name);

// The value of the first attribute named `name`.
std::optional<std::string> attribute_value(const XmlNode& element, std::string_view name);

// Throws ParsingException (MissingElement for the child) when the child is absent.
std::string required_child_text(const XmlNode& element, std::string_view childName);
std::optional<std::string> optional_child_text(const XmlNode& element, std::string_view childName);
// Throws ParsingException (MissingAttribute: the element's name, the attribute) when absent.
std::string required_attribute(const XmlNode& element, std::string_view attributeName);
// True exactly when the value reads "true" in any letter case; `defaultValue` when absent.
bool optional_bool_attribute(const XmlNode& element, std::string_view attributeName,
                             bool defaultValue);

// Writes the element, its attributes, text and child elements as one line of XML. Texts and
// attribute values are escaped again, so that what the broker sent as text stays text when
// the markup is read once more; elements and attributes whose names are not plain XML names
// are left out for the same reason.
void write_element_markup(const XmlNode& element, std::string& out);
// An element at or below the one written whose text is written as `text` instead (escaped).
struct MarkupTextReplacement {
    const XmlNode* element = nullptr;
    std::string_view text;
};
void write_element_markup(const XmlNode& element, std::string& out,
                          const MarkupTextReplacement& replacement);
std::optional<std::string> optional_child_markup(const XmlNode& element,
                                                 std::string_view childName);

// The certificate texts of session-certificate/certificate-list, at least one.
using SessionCertificateList = std::vector<SecureString>;
ParseResult<SessionCertificateList> parse_session_certificates(const XmlNode& response);

struct SessionCertificateKey {
    broker_link::tls::EvpPkeyPtr publicKey;
    broker_link::tls::X509Ptr certificate;
};

// The first certificate of the list (PEM) and its public key; both empty when it does not
// parse; nothing for an empty list.
std::unique_ptr<SessionCertificateKey> load_session_certificate_key(
    const SessionCertificateList& certificates);

}  // namespace vorna::broker
