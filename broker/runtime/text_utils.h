// Text helpers of the broker library: XML escaping of request values, certificate names
// and serial numbers for log lines, and line-break repair of broker texts.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace vorna::broker {

// Replaces " & ' < > by their entities; every other byte, control characters and UTF-8
// sequences included, is kept. Escaping a credential: wipe the result once written.
std::string xml_escape(std::string_view text);

// "CN=value; O=value": each entry's short name (numeric object id when it has none), "=" and
// its value in UTF-8 (empty when the value cannot be converted), joined by "; ".
std::string x509_name_to_text(const X509_NAME* name);
std::string x509_subject_text(const X509* certificate);
std::string x509_issuer_text(const X509* certificate);

// The serial number in decimal, however long it is.
std::string x509_serial_text(const X509* certificate);

// Writes every CR as CR LF (a CR LF pair therefore becomes CR LF LF).
std::string expand_carriage_returns(std::string_view text);

}  // namespace vorna::broker
