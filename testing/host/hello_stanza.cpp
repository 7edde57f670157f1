#include "testing/host/hello_stanza.h"

#include <expat.h>
#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/runtime/base64.h"

namespace {

constexpr size_t kTagLength = 104;
constexpr size_t kMaxText = 512;

enum class Place { Document, Root, Hello, Session, Signature, Mitm, MitmHello, Skipped };

struct HelloParse {
    quil_xml_hello_info* info = nullptr;
    int32_t* type = nullptr;
    int32_t status = QUIL_OK;
    int depth = 0;
    int skipFrom = 0;
    Place place[34] = {Place::Document};
    bool helloSeen = false;
    bool sessionSeen = false;
    bool signatureSeen = false;
    std::string text;
    bool textOverflow = false;
};

void fail(HelloParse& p, const char* text) {
    quil_xml_log(1, "%s", text);
    p.status = QUIL_ERR_INVALID_ARG;
}

bool readHex(const char* text, uint8_t* out, size_t bytes) {
    if (std::strlen(text) != 2 * bytes) return false;
    for (size_t i = 0; i < bytes; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return false;
        }
        out[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    return true;
}

bool copyBounded(char* out, size_t size, const char* text, size_t maxLength) {
    const size_t length = std::strlen(text);
    if (length > maxLength || length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

bool readSpi(const char* text, uint32_t* out, bool zeroAllowed) {
    if (zeroAllowed && std::strcmp(text, "0") == 0) {
        *out = 0;
        return true;
    }
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || v < QUIL_XML_SPI_MIN || v > QUIL_XML_SPI_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void readHelloAttrs(HelloParse& p, const XML_Char** attrs) {
    quil_xml_hello_info& info = *p.info;
    bool version = false, id = false, spi = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        const char* key = attrs[i];
        const char* value = attrs[i + 1];
        if (std::strcmp(key, "version") == 0) {
            ok = !version && copyBounded(info.version, sizeof info.version, value, 7);
            version = true;
        } else if (std::strcmp(key, "sessionID") == 0) {
            ok = !id && readHex(value, info.session_id, QUIL_XML_SESSION_ID_SIZE);
            id = true;
        } else if (std::strcmp(key, "sessionIDHash") == 0) {
            ok = !id && readHex(value, info.session_id_hash, QUIL_XML_HASH_SIZE);
            info.session_id_hash_flag = 1;
            id = true;
        } else if (std::strcmp(key, "spi") == 0) {
            ok = !spi && readSpi(value, &info.spi_preference, true);
            spi = true;
        }
    }
    if (!ok || !version || !id) {
        fail(p,
             "Parsing for VORNA_HELLO, expected attribs for version, sessionID or sessionIDHash "
             "and spi");
    }
}

void readSessionAttrs(HelloParse& p, const XML_Char** attrs) {
    bool thumbprint = false, server = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        if (std::strcmp(attrs[i], "thumbprint") == 0) {
            ok = !thumbprint && readHex(attrs[i + 1], p.info->thumbprint_hash, QUIL_XML_HASH_SIZE);
            thumbprint = true;
        } else if (std::strcmp(attrs[i], "serverName") == 0) {
            ok = !server && copyBounded(p.info->server_name, QUIL_XML_NAME_SIZE, attrs[i + 1], 79);
            server = true;
        }
    }
    if (!ok || !thumbprint || !server) {
        fail(p, "Parsing for VORNA_HELLO, expected attribs for thumbprint and serverName");
    }
}

void readMitmHello(HelloParse& p, const XML_Char** attrs) {
    if (attrs[0] == nullptr) {
        return fail(p,
                    "Parsing for VORNA_HELLO MITM-HELLO, expected attribs for version, name and "
                    "(optionally) spi, received nothing");
    }
    if (p.info->mitm_count >= QUIL_XML_MAX_MITM) {
        return fail(p, "Parsing for VORNA_HELLO MITM-HELLO, more than 10 entries");
    }
    quil_xml_mitm entry{};
    bool version = false, name = false, spi = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        if (std::strcmp(attrs[i], "version") == 0) {
            ok = !version && copyBounded(entry.version, sizeof entry.version, attrs[i + 1], 7);
            version = true;
        } else if (std::strcmp(attrs[i], "name") == 0) {
            ok = !name && copyBounded(entry.name, sizeof entry.name, attrs[i + 1], 79);
            name = true;
        } else if (std::strcmp(attrs[i], "spi") == 0) {
            ok = !spi && readSpi(attrs[i + 1], &entry.spi_preference, false);
            spi = true;
        }
    }
    if (!ok || !version || !name) {
        return fail(p,
                    "Parsing for VORNA_HELLO MITM-HELLO, expected attribs for version, name and "
                    "(optionally) spi");
    }
    p.info->mitm[p.info->mitm_count++] = entry;
}

Place enter(HelloParse& p, Place parent, const char* name, const XML_Char** attrs) {
    const auto is = [name](const char* other) { return std::strcmp(name, other) == 0; };
    switch (parent) {
        case Place::Document:
            if (!is("VORNA")) {
                *p.type = QUIL_XML_STANZA_UNKNOWN_XML;
                fail(p, "Parsing for VORNA_HELLO, expected \"VORNA\" as root node.");
                return Place::Skipped;
            }
            return Place::Root;
        case Place::Root:
            if (is("HELLO")) {
                if (p.helloSeen) {
                    fail(p, "Parsing for VORNA_HELLO, received a second HELLO.");
                    return Place::Skipped;
                }
                *p.type = QUIL_XML_STANZA_HELLO;
                p.helloSeen = true;
                readHelloAttrs(p, attrs);
                return Place::Hello;
            }
            if (is("MITM")) return Place::Mitm;
            quil_xml_log(2, "Parsing for VORNA_HELLO, received unexpected VORNA-level tag");
            return Place::Skipped;
        case Place::Hello:
            if (is("SESSION")) {
                readSessionAttrs(p, attrs);
                p.sessionSeen = true;
                return Place::Session;
            }
            if (is("SIGNATURE")) {
                p.text.clear();
                p.textOverflow = false;
                return Place::Signature;
            }
            return Place::Skipped;
        case Place::Mitm:
            if (is("HELLO")) {
                readMitmHello(p, attrs);
                return Place::MitmHello;
            }
            quil_xml_log(2,
                         "Parsing for VORNA_HELLO, received unexpected <VORNA><MITM>-level tag.");
            return Place::Skipped;
        default:
            return Place::Skipped;
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& p = *static_cast<HelloParse*>(data);
    if (p.status != QUIL_OK) return;
    ++p.depth;
    if (p.skipFrom != 0) return;
    if (p.depth >= 33) {
        p.skipFrom = p.depth;
        return;
    }
    const Place next = enter(p, p.place[p.depth - 1], name, attrs);
    p.place[p.depth] = next;
    if (next == Place::Skipped && p.status == QUIL_OK) p.skipFrom = p.depth;
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& p = *static_cast<HelloParse*>(data);
    if (p.status != QUIL_OK) return;
    if (p.skipFrom != 0) {
        if (p.depth == p.skipFrom) p.skipFrom = 0;
        --p.depth;
        return;
    }
    switch (p.place[p.depth]) {
        case Place::Signature:
            if (p.textOverflow ||
                !quil_xml_read_hash_text(p.text.data(), p.text.size(), p.info->signature)) {
                fail(p, "Parsing for VORNA_HELLO, the signature was unparseable.");
            } else {
                p.signatureSeen = true;
            }
            break;
        case Place::Hello:
            if (!p.sessionSeen || !p.signatureSeen) {
                fail(p,
                     "Parsing for VORNA_HELLO, reached the end of <HELLO> without seeing <SESSION> "
                     "and <SIGNATURE>.");
            }
            break;
        case Place::Root:
            if (!p.helloSeen)
                fail(p,
                     "Parsing for VORNA_HELLO, reached the end of <VORNA> without seeing <HELLO> "
                     "tag.");
            break;
        default:
            break;
    }
    --p.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto& p = *static_cast<HelloParse*>(data);
    if (p.status != QUIL_OK || p.skipFrom != 0 || p.place[p.depth] != Place::Signature) return;
    if (p.text.size() + static_cast<size_t>(length) > kMaxText) {
        p.textOverflow = true;
        return;
    }
    p.text.append(text, static_cast<size_t>(length));
}

// The XML of a bare stanza or the body of an HTTP request.
const char* xmlStart(const char* text, size_t length) {
    const std::string_view view(text, length);
    if (view.substr(0, 7) == "<VORNA>") return text;
    const size_t blank = view.find("\r\n\r\n");
    if (blank == std::string_view::npos) return nullptr;
    const size_t root = view.find("<VORNA", blank + 4);
    return root == std::string_view::npos ? nullptr : text + root;
}

bool sha256(const void* a, size_t aLength, const void* b, size_t bLength, uint8_t out[32]) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, a, aLength) == 1 &&
                    EVP_DigestUpdate(md, b, bLength) == 1 &&
                    EVP_DigestFinal_ex(md, out, nullptr) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The HELLO's signature as the host computes it, on its own: SHA-256 over the tag text, the 32
// thumbprint-hash bytes and the server name text (the session ID does not enter it).
bool helloSignature(const quil_xml_hello_info* info, const char* tag, uint8_t out[32]) {
    const size_t nameLength = strnlen(info->server_name, sizeof info->server_name);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, tag, std::strlen(tag)) == 1 &&
                    EVP_DigestUpdate(md, info->thumbprint_hash, QUIL_XML_HASH_SIZE) == 1 &&
                    EVP_DigestUpdate(md, info->server_name, nameLength) == 1 &&
                    EVP_DigestFinal_ex(md, out, nullptr) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

bool decodeField(const char* text, size_t chars, uint8_t* out, size_t bytes) {
    uint8_t buffer[64];
    if (chars / 4 * 3 > sizeof buffer || bytes > chars / 4 * 3) return false;
    if (!quil_base64_decode_groups(std::string_view(text, chars),
                                   std::span(buffer, chars / 4 * 3))) {
        return false;
    }
    std::memcpy(out, buffer, bytes);
    return true;
}

}  // namespace

int32_t host_parse_miren_tag(const char* tag, host_miren_tag* out) {
    if (tag == nullptr || std::strncmp(tag, "SCS", 3) != 0 ||
        strnlen(tag, kTagLength) < kTagLength) {
        return QUIL_ERR_INVALID_ARG;
    }
    uint8_t a[33], b[33], id[9];
    if (!decodeField(tag + 4, 44, a, sizeof a) || !decodeField(tag + 48, 44, b, sizeof b) ||
        !decodeField(tag + 92, 12, id, sizeof id)) {
        return QUIL_ERR_FAILURE;
    }
    std::memcpy(out->peer_hash, b + 16, 16);
    std::memcpy(out->peer_hash + 16, a + 16, 16);
    std::memcpy(out->session_id, id, QUIL_XML_SESSION_ID_SIZE);
    const uint16_t flags = static_cast<uint16_t>(b[32] * 256 + a[32]);
    if (std::strncmp(tag, "SCS1", 4) == 0 && (flags & 0xFFC0) != 0x5A80) return QUIL_ERR_FAILURE;
    out->flags = static_cast<uint16_t>(flags & 0xA57F);
    return QUIL_OK;
}

int32_t quil_xml_parse_hello(const char* text, size_t length, int32_t* type,
                             quil_xml_hello_info* info) {
    if (text == nullptr || type == nullptr || info == nullptr) return QUIL_ERR_INVALID_ARG;
    *info = quil_xml_hello_info{};
    *type = QUIL_XML_STANZA_UNPARSEABLE;
    const char* start = xmlStart(text, length);
    if (start == nullptr) return QUIL_ERR_INVALID_ARG;
    *type = QUIL_XML_STANZA_UNKNOWN_VORNA;
    HelloParse p;
    p.info = info;
    p.type = type;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return QUIL_ERR_INVALID_ARG;
    XML_SetUserData(parser, &p);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    const size_t xmlLength = length - static_cast<size_t>(start - text);
    const bool parsed = xmlLength <= static_cast<size_t>(INT_MAX) &&
                        XML_Parse(parser, start, static_cast<int>(xmlLength), 1) == XML_STATUS_OK;
    if (!parsed) {
        *type = QUIL_XML_STANZA_UNPARSEABLE;
        quil_xml_log(1, "Error %s. Expected VORNA_HELLO XML stanza, input buffer was not XML ...",
                     XML_ErrorString(XML_GetErrorCode(parser)));
    }
    XML_ParserFree(parser);
    if (!parsed || p.status != QUIL_OK) return QUIL_ERR_INVALID_ARG;
    if (quil_xml_version_value(info->version) < 0) {
        *type = QUIL_XML_STANZA_UNKNOWN_VORNA;
        quil_xml_log(1, "Error %s. Expected VORNA_HELLO XML stanza, version was wrong", "version");
        return QUIL_ERR_INVALID_ARG;
    }
    return QUIL_OK;
}

namespace {
bool versionBelowOne(const quil_xml_hello_info* info) {
    if (std::strncmp(info->version, "1.0", QUIL_XML_VERSION_SIZE) >= 0) return false;
    quil_xml_log(1,
                 "(quil_xml_validate_hello): version is invalid, expected >= \"1.0\", got \"%.7s\"",
                 info->version);
    return true;
}
}  // namespace

int32_t quil_xml_validate_hello(const quil_xml_hello_info* info, const char* tag) {
    if (versionBelowOne(info)) return QUIL_XML_ERR_VERSION;
    host_miren_tag miren{};
    if (host_parse_miren_tag(tag, &miren) != QUIL_OK) {
        quil_xml_log(1, "(quil_xml_validate_hello): failed to parse the context tag");
        return QUIL_XML_ERR_NO_STANZA;
    }
    if (info->session_id_hash_flag != 0) {
        uint8_t hash[QUIL_XML_HASH_SIZE];
        if (!sha256(miren.session_id, sizeof miren.session_id, nullptr, 0, hash) ||
            std::memcmp(hash, info->session_id_hash, QUIL_XML_HASH_SIZE) != 0) {
            quil_xml_log(
                1, "(quil_xml_validate_hello): session_id_hash does not match expected value");
            return QUIL_XML_ERR_SESSION_ID;
        }
    } else if (std::memcmp(miren.session_id, info->session_id, QUIL_XML_SESSION_ID_SIZE) != 0) {
        quil_xml_log(1, "(quil_xml_validate_hello): session_id does not match expected value");
        return QUIL_XML_ERR_SESSION_ID;
    }
    uint8_t signature[QUIL_XML_HASH_SIZE];
    if (!helloSignature(info, tag, signature) ||
        std::memcmp(signature, info->signature, QUIL_XML_HASH_SIZE) != 0) {
        quil_xml_log(
            1, "(quil_xml_validate_hello): signature from xml does not match calculated signature");
        return QUIL_XML_ERR_SIGNATURE;
    }
    if (std::memcmp(miren.peer_hash, info->thumbprint_hash, QUIL_XML_HASH_SIZE) != 0) {
        quil_xml_log(1,
                     "(quil_xml_validate_hello): thumbprint hash from xml does not match "
                     "calculated thumbprint hash");
        return QUIL_XML_ERR_THUMBPRINT;
    }
    if (info->mitm_count >= 2) {
        for (int i = 0; i < info->mitm_count; ++i) {
            quil_xml_log(2, "(quil_xml_validate_hello): MITM#%d %s", i + 1, info->mitm[i].name);
        }
    }
    return QUIL_OK;
}

int32_t quil_xml_validate_hello_thumbprint(const quil_xml_hello_info* info,
                                           const uint8_t* certificate, size_t length) {
    if (versionBelowOne(info)) return QUIL_XML_ERR_VERSION;
    uint8_t idHash[QUIL_XML_HASH_SIZE];
    const uint8_t* second = info->session_id_hash;
    if (info->session_id_hash_flag == 0) {
        if (!sha256(info->session_id, QUIL_XML_SESSION_ID_SIZE, nullptr, 0, idHash)) {
            return QUIL_XML_ERR_THUMBPRINT;
        }
        second = idHash;
    }
    uint8_t expected[QUIL_XML_HASH_SIZE];
    if (!sha256(certificate, length, second, QUIL_XML_HASH_SIZE, expected) ||
        std::memcmp(expected, info->thumbprint_hash, QUIL_XML_HASH_SIZE) != 0) {
        quil_xml_log(1,
                     "(quil_xml_validate_hello): thumbprint hash from xml does not match "
                     "calculated thumbprint hash");
        return QUIL_XML_ERR_THUMBPRINT;
    }
    return QUIL_OK;
}
