// The readers of the host's VERSION and FAIL stanzas: expat handlers that follow the element
// depth and the position in the stanza's grammar, skip what they do not know with everything
// inside it, and stop taking events after the first violation.
#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/transport/sig_stanzas.h"

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxHashText = 512;

enum class Place {
    Document,
    Root,
    Version,
    Negotiation,
    Mitm,
    MitmHello,
    Signatures,
    Requested,
    Negotiated,
    Fail,
};

enum class Stanza { Version, Fail };

struct Texts {
    const char* name;        // "VORNA_VERSION" or "VORNA_FAIL"
    const char* rootEnd;     // the root ended without the stanza
    const char* unexpected;  // unknown tag at the stanza level
    const char* territory;   // nested start inside a skipped element
    const char* mitmTag;     // unknown tag inside MITM
    const char* mitmBad;     // MITM HELLO attribute violation
    const char* mitmNone;    // MITM HELLO without attributes
};

constexpr Texts kVersionTexts = {
    "VORNA_VERSION",
    "Parsing for VORNA_VERSION, reached the end of <VORNA> without seeing <SIGNED_VERSION> tag.",
    "Parsing for VORNA_VERSION, received unexpected VORNA-level tag",
    "Parsing for VORNA_VERSION, in Unknown territory, received unexpected tag.",
    "Parsing for VORNA_VERSION, received unexpected <VORNA><MITM>-level tag.",
    "Parsing for VORNA_VERSION MITM-HELLO, expected attribs for version, name and (optionally) spi",
    "Parsing for VORNA_VERSION MITM-HELLO, expected attribs for version, name and (optionally) "
    "spi, received nothing",
};
constexpr Texts kFailTexts = {
    "VORNA_FAIL",
    "Parsing for VORNA_FAIL, reached the end of <VORNA> without seeing <FAIL> tag.",
    "Parsing for VORNA_FAIL, received unexpected VORNA-level tag",
    "Parsing for VORNA_FAIL, in Unknown territory, received unexpected tag",
    "Parsing for VORNA_FAIL, received unexpected <VORNA><MITM>-level tag",
    "Parsing for VORNA_FAIL MITM-HELLO, expected attribs for version, name and (optionally) spi",
    "Parsing for VORNA_FAIL MITM-HELLO, expected attribs for version, name and (optionally) spi, "
    "received nothing",
};

struct Parse {
    Stanza stanza = Stanza::Version;
    const Texts* texts = nullptr;
    int32_t* type = nullptr;
    quil_xml_version_info* version = nullptr;
    quil_xml_fail_info* fail = nullptr;
    int32_t status = QUIL_OK;
    int depth = 0;
    int skipFrom = 0;  // depth of the element being skipped, 0 when none
    Place place[kMaxDepth + 1] = {Place::Document};
    bool stanzaSeen = false;
    bool requestSeen = false;
    bool negotiatedSeen = false;
    std::string hashText;
    bool hashOverflow = false;
};

void failWith(Parse& p, int level, const char* text) {
    quil_xml_log(level, "%s", text);
    p.status = QUIL_ERR_INVALID_ARG;
}

// A number as strtoul reads it with the given base, the whole text, within 32 bits. It must
// start with a digit: strtoull would skip any leading white space (a character reference gives
// a tab, CR or LF) and take a sign after it, reading "-18446744073709551360" as 256.
bool readNumber(const char* text, int base, uint64_t* value) {
    if (std::isdigit(static_cast<unsigned char>(*text)) == 0) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *value = v;
    return true;
}

bool copyBounded(char* out, size_t size, const char* text, size_t maxLength) {
    const size_t length = std::strlen(text);
    if (length > maxLength || length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

uint8_t* mitmCount(Parse& p) {
    return p.stanza == Stanza::Version ? &p.version->mitm_count : &p.fail->mitm_count;
}
quil_xml_mitm* mitmTable(Parse& p) {
    return p.stanza == Stanza::Version ? p.version->mitm : p.fail->mitm;
}

void readMitmHello(Parse& p, const XML_Char** attrs) {
    if (attrs[0] == nullptr) return failWith(p, 1, p.texts->mitmNone);
    uint8_t* count = mitmCount(p);
    if (*count >= QUIL_XML_MAX_MITM) {
        quil_xml_log(1, "Parsing for %s MITM-HELLO, more than %d entries", p.texts->name,
                     static_cast<int>(QUIL_XML_MAX_MITM));
        p.status = QUIL_ERR_INVALID_ARG;
        return;
    }
    quil_xml_mitm entry{};
    bool version = false, name = false, spi = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        const char* key = attrs[i];
        const char* value = attrs[i + 1];
        if (std::strcmp(key, "version") == 0) {
            ok = !version && copyBounded(entry.version, sizeof entry.version, value, 7);
            version = true;
        } else if (std::strcmp(key, "name") == 0) {
            ok = !name && copyBounded(entry.name, sizeof entry.name, value, 79);
            name = true;
        } else if (std::strcmp(key, "spi") == 0) {
            uint64_t v = 0;
            ok = !spi && readNumber(value, 0, &v) && v >= QUIL_XML_SPI_MIN && v <= QUIL_XML_SPI_MAX;
            entry.spi_preference = static_cast<uint32_t>(v);
            spi = true;
        }
    }
    if (!ok || !version || !name) return failWith(p, 1, p.texts->mitmBad);
    mitmTable(p)[(*count)++] = entry;
}

void readVersionAttrs(Parse& p, const XML_Char** attrs) {
    bool spi = false;
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (std::strcmp(attrs[i], "spi") != 0) continue;
        uint64_t v = 0;
        if (spi || !readNumber(attrs[i + 1], 0, &v) || v <= 255 || v > QUIL_XML_SPI_MAX) {
            return failWith(p, 1, "Parsing for VORNA_VERSION, expected (optional) spi.");
        }
        p.version->spi_preference = static_cast<uint32_t>(v);
        spi = true;
    }
}

void readNegotiationAttrs(Parse& p, const XML_Char** attrs) {
    bool requested = false, version = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        if (std::strcmp(attrs[i], "requested") == 0) {
            ok = !requested &&
                 copyBounded(p.version->requested_version, QUIL_XML_VERSION_SIZE, attrs[i + 1], 7);
            requested = true;
        } else if (std::strcmp(attrs[i], "version") == 0) {
            ok = !version &&
                 copyBounded(p.version->negotiated_version, QUIL_XML_VERSION_SIZE, attrs[i + 1], 7);
            version = true;
        }
    }
    if (!ok || !requested || !version) {
        failWith(p, 1, "Parsing for VORNA_VERSION, expected attribs for requested and version");
    }
}

void readFailAttrs(Parse& p, const XML_Char** attrs) {
    if (attrs[0] == nullptr) {
        return failWith(p, 1,
                        "Parsing for VORNA_FAIL, expected attribs for version and session_id, "
                        "received nothing");
    }
    bool code = false, reason = false, ok = true;
    for (int i = 0; attrs[i] != nullptr && ok; i += 2) {
        if (std::strcmp(attrs[i], "code") == 0) {
            uint64_t v = 0;
            ok = !code && readNumber(attrs[i + 1], 10, &v);
            if (ok && v == 0)
                quil_xml_log(1, "Trying to parse VORNA_FAIL, given failure code was 0");
            p.fail->failure_code = static_cast<uint32_t>(v);
            code = true;
        } else if (std::strcmp(attrs[i], "reason") == 0) {
            ok = !reason && copyBounded(p.fail->reason, QUIL_XML_NAME_SIZE, attrs[i + 1], 79);
            reason = true;
        }
    }
    if (!ok || p.fail->failure_code == 0) {
        failWith(p, 1, "Parsing for VORNA_FAIL, expected attribs for version and session_id");
    }
}

// The type of the stanza a tag under <VORNA> names; UNKNOWN_VORNA for any other tag.
int32_t stanzaTypeOf(const char* name) {
    static constexpr struct {
        const char* tag;
        int32_t type;
    } kStanzaTags[] = {
        {"HELLO", QUIL_XML_STANZA_HELLO},       {"VERSION", QUIL_XML_STANZA_VERSION},
        {"REJECT", QUIL_XML_STANZA_REJECT},     {"FAIL", QUIL_XML_STANZA_FAIL},
        {"REJECTED", QUIL_XML_STANZA_REJECTED},
    };
    for (const auto& entry : kStanzaTags) {
        if (std::strcmp(name, entry.tag) == 0) return entry.type;
    }
    return QUIL_XML_STANZA_UNKNOWN_VORNA;
}

// The root must be <VORNA>; any other root ends the parse.
bool enterDocument(Parse& p, const char* name, Place* next) {
    if (std::strcmp(name, "VORNA") == 0) {
        *next = Place::Root;
        return true;
    }
    *p.type = QUIL_XML_STANZA_UNKNOWN_XML;
    quil_xml_log(1,
                 p.stanza == Stanza::Version
                     ? "Parsing for VORNA_VERSION, expected \"%s\" as root node."
                     : "Parsing for VORNA_FAIL, expected \"%s\" as root node",
                 "VORNA");
    p.status = QUIL_ERR_INVALID_ARG;
    return false;
}

// Under <VORNA>: the awaited stanza is read; another known stanza ends the parse with its type;
// an unknown tag is skipped.
bool enterRoot(Parse& p, const char* name, const XML_Char** attrs, Place* next) {
    const bool version = p.stanza == Stanza::Version;
    if (std::strcmp(name, version ? "VERSION" : "FAIL") == 0) {
        *p.type = version ? QUIL_XML_STANZA_VERSION : QUIL_XML_STANZA_FAIL;
        p.stanzaSeen = true;
        if (version) {
            readVersionAttrs(p, attrs);
            *next = Place::Version;
        } else {
            readFailAttrs(p, attrs);
            *next = Place::Fail;
        }
        return true;
    }
    const int32_t other = stanzaTypeOf(name);
    if (other == QUIL_XML_STANZA_UNKNOWN_VORNA) {
        quil_xml_log(2, "%s", p.texts->unexpected);
        return false;
    }
    *p.type = other;
    quil_xml_log(1,
                 version ? "Parsing for VORNA_VERSION or VORNA_REJECTED type = %d."
                         : "Parsing for VORNA_FAIL, received type = %d instead",
                 static_cast<int>(other));
    p.status = QUIL_ERR_INVALID_ARG;
    return false;
}

// Where a start element leads from its parent's place; false for an element to skip.
bool enter(Parse& p, Place parent, const char* name, const XML_Char** attrs, Place* next) {
    const auto is = [name](const char* other) { return std::strcmp(name, other) == 0; };
    switch (parent) {
        case Place::Document:
            return enterDocument(p, name, next);
        case Place::Root:
            return enterRoot(p, name, attrs, next);
        case Place::Version:
            if (is("NEGOTIATION")) {
                readNegotiationAttrs(p, attrs);
                *next = Place::Negotiation;
                return true;
            }
            if (is("SIGNATURES")) {
                *next = Place::Signatures;
                return true;
            }
            return false;
        case Place::Negotiation:
        case Place::Fail:
            if (is("MITM")) {
                *next = Place::Mitm;
                return true;
            }
            return false;
        case Place::Mitm:
            if (is("HELLO")) {
                readMitmHello(p, attrs);
                *next = Place::MitmHello;
                return true;
            }
            quil_xml_log(2, "%s", p.texts->mitmTag);
            return false;
        case Place::Signatures:
            if (is("REQUESTED") || is("NEGOTIATED")) {
                *next = is("REQUESTED") ? Place::Requested : Place::Negotiated;
                p.hashText.clear();
                p.hashOverflow = false;
                return true;
            }
            return false;
        case Place::MitmHello:
            if (p.stanza == Stanza::Fail) {
                quil_xml_log(2,
                             "Parsing for VORNA_FAIL, received unexpected "
                             "<VORNA><FAIL><MITM><HELLO>-level tag");
            }
            return false;
        case Place::Requested:
        case Place::Negotiated:
            return false;
    }
    return false;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& p = *static_cast<Parse*>(data);
    if (p.status != QUIL_OK) return;
    ++p.depth;
    if (p.skipFrom != 0) {
        quil_xml_log(2, "%s", p.texts->territory);
        return;
    }
    if (p.depth > kMaxDepth) {
        p.skipFrom = p.depth;
        return;
    }
    Place next = Place::Document;
    if (enter(p, p.place[p.depth - 1], name, attrs, &next)) {
        p.place[p.depth] = next;
    } else if (p.status == QUIL_OK) {
        p.skipFrom = p.depth;
    }
}

void readSignature(Parse& p, uint8_t* out, bool* seen, const char* which, const char* missing) {
    if (p.hashOverflow) {
        quil_xml_log(
            1,
            "Parsing for a SHA-256 hash value, expected exactly one value, received too much data");
    } else if (p.hashText.find_first_not_of(" \t\r\n") == std::string::npos) {
        return failWith(p, 1, missing);
    } else if (quil_xml_read_hash_text(p.hashText.data(), p.hashText.size(), out)) {
        *seen = true;
        return;
    }
    quil_xml_log(1, "Parsing for a SHA-256 hash value, it was unparseable.");
    failWith(p, 1, which);
}

void leave(Parse& p, Place place) {
    switch (place) {
        case Place::Requested:
            return readSignature(p, p.version->request_signature, &p.requestSeen,
                                 "Parsing VORNA_VERSION for version-request signature failed.",
                                 "Parsing for VORNA_VERSION, reached the end of "
                                 "<SIGNATURES><REQUESTED> without seeing a signature.");
        case Place::Negotiated:
            return readSignature(p, p.version->negotiated_signature, &p.negotiatedSeen,
                                 "Parsing VORNA_VERSION for version-reply signature failed.",
                                 "Parsing for VORNA_VERSION, reached the end of "
                                 "<SIGNATURES><NEGOTIATED> without seeing a signature.");
        case Place::Signatures:
            if (!p.requestSeen || !p.negotiatedSeen) {
                failWith(p, 1,
                         "Parsing for VORNA_VERSION, reached the end of <SIGNATURES> without "
                         "seeing both signatures.");
            }
            return;
        case Place::Version:
            if (!p.requestSeen || !p.negotiatedSeen) {
                failWith(p, 1,
                         "Parsing for VORNA_VERSION, reached the end of <VERSION> without seeing "
                         "both signatures.");
            }
            return;
        case Place::Root:
            if (!p.stanzaSeen) return failWith(p, 1, p.texts->rootEnd);
            if (p.stanza == Stanza::Version && (!p.requestSeen || !p.negotiatedSeen)) {
                quil_xml_log(
                    1, "Parsing for VORNA_VERSION, reached the end of stanza incomplete. %s %s",
                    p.requestSeen ? "" : "missing request signature",
                    p.negotiatedSeen ? "" : "missing negotiated signature");
                p.status = QUIL_ERR_INVALID_ARG;
            }
            return;
        default:
            return;
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& p = *static_cast<Parse*>(data);
    if (p.status != QUIL_OK) return;
    if (p.skipFrom != 0) {
        if (p.depth == p.skipFrom) p.skipFrom = 0;
        --p.depth;
        return;
    }
    leave(p, p.place[p.depth]);
    --p.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto& p = *static_cast<Parse*>(data);
    if (p.status != QUIL_OK || p.skipFrom != 0 || p.depth < 1) return;
    const Place here = p.place[p.depth];
    if (here != Place::Requested && here != Place::Negotiated) return;
    if (p.hashText.size() + static_cast<size_t>(length) > kMaxHashText) {
        p.hashOverflow = true;
        return;
    }
    // Nothing may leave an expat handler by an exception: without memory the stanza is refused.
    try {
        p.hashText.append(text, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        quil_xml_log(1, "Parsing for %s, no memory for the signature text", p.texts->name);
        p.status = QUIL_ERR_NO_MEMORY;
    }
}

// Runs expat over the XML part of a received text. -600 when there is none or it fails.
int32_t runParse(Parse& p, const char* text, size_t length) {
    *p.type = QUIL_XML_STANZA_UNPARSEABLE;
    const char* start = nullptr;
    quil_xml_get_stanza_type(text, length, nullptr, nullptr, &start);
    if (start == nullptr) return QUIL_XML_ERR_NO_STANZA;
    *p.type = QUIL_XML_STANZA_UNKNOWN_VORNA;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return QUIL_XML_ERR_NO_STANZA;
    XML_SetUserData(parser, &p);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    const size_t xmlLength = length - static_cast<size_t>(start - text);
    const bool parsed = xmlLength <= static_cast<size_t>(INT32_MAX) &&
                        XML_Parse(parser, start, static_cast<int>(xmlLength), 1) == XML_STATUS_OK;
    if (!parsed) {
        *p.type = QUIL_XML_STANZA_UNPARSEABLE;
        quil_xml_log(1, "Error %s. Expected %s XML stanza, input buffer was not XML...",
                     XML_ErrorString(XML_GetErrorCode(parser)), p.texts->name);
    }
    XML_ParserFree(parser);
    if (!parsed) return QUIL_XML_ERR_NO_STANZA;
    if (p.status != QUIL_OK) return QUIL_XML_ERR_NO_STANZA;
    return QUIL_OK;
}

}  // namespace

int32_t quil_xml_parse_version(const char* text, size_t length, int32_t* type,
                               quil_xml_version_info* info) {
    if (text == nullptr || type == nullptr || info == nullptr) return QUIL_XML_ERR_NO_STANZA;
    *info = quil_xml_version_info{};
    Parse p;
    p.stanza = Stanza::Version;
    p.texts = &kVersionTexts;
    p.type = type;
    p.version = info;
    const int32_t result = runParse(p, text, length);
    if (result != QUIL_OK) return result;
    if (quil_xml_version_value(info->negotiated_version) < 0) {
        *type = QUIL_XML_STANZA_UNKNOWN_VORNA;
        return QUIL_XML_ERR_NO_STANZA;
    }
    return QUIL_OK;
}

int32_t quil_xml_parse_fail(const char* text, size_t length, int32_t* type,
                            quil_xml_fail_info* info) {
    if (text == nullptr || type == nullptr || info == nullptr) return QUIL_XML_ERR_NO_STANZA;
    *info = quil_xml_fail_info{};
    Parse p;
    p.stanza = Stanza::Fail;
    p.texts = &kFailTexts;
    p.type = type;
    p.fail = info;
    return runParse(p, text, length);
}
