// The host's side of the session-start HELLO, for the test host: reading the client's HELLO
// stanza (through expat) and checking it against the session tag and the host's certificate.
// The host holds the same whole session tag the client signs with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/transport/sig_stanzas.h"

// What a version-1 ("Miren") session tag carries for the host's checks.
struct host_miren_tag {
    uint8_t session_id[QUIL_XML_SESSION_ID_SIZE];
    uint8_t peer_hash[QUIL_XML_HASH_SIZE];  // bytes 16-31 of value B, then of value A
    uint16_t flags;                         // masked with 0xA57F
};

// 0; -501 when the tag is not a version-1 tag; -500 for a bad field or, on an "SCS1" tag,
// flags without the magic.
int32_t host_parse_miren_tag(const char* tag, host_miren_tag* out);

// Reads a HELLO (bare or in an HTTP request): 0, or -501 with *type saying what was seen
// (-100 not XML, -98 not a usable HELLO).
int32_t quil_xml_parse_hello(const char* text, size_t length, int32_t* type,
                             quil_xml_hello_info* info);
// 0, -603 version below 1.0, -600 tag not a Miren tag, -607 session ID (or its hash) wrong,
// -605 signature wrong, -608 thumbprint hash wrong.
int32_t quil_xml_validate_hello(const quil_xml_hello_info* info, const char* tag);
// The thumbprint hash against the host's certificate: SHA-256 over the certificate's bytes
// followed by the session ID hash (or the SHA-256 of the session ID). 0, -603 or -608.
int32_t quil_xml_validate_hello_thumbprint(const quil_xml_hello_info* info,
                                           const uint8_t* certificate, size_t length);
