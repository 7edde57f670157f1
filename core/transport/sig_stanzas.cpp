#include "core/transport/sig_stanzas.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/runtime/build_info.h"
#include "core/runtime/event_log.h"
#include "core/runtime/utf_convert.h"

#define XML_CHECK(condition)                                                        \
    do {                                                                            \
        if (!(condition)) quil_assert(0, __func__, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace {

constexpr size_t kLogLineSize = 4096;
constexpr char kRejectBody[] = "<VORNA><REJECT /></VORNA>";
constexpr char kClientAddress[] = "vorna-client@vorna.invalid";

struct StanzaName {
    int32_t type;
    const char* description;
};
constexpr StanzaName kStanzaNames[] = {
    {QUIL_XML_STANZA_HELLO, "VORNA_HELLO"},
    {QUIL_XML_STANZA_VERSION, "VORNA_VERSION"},
    {QUIL_XML_STANZA_REJECT, "VORNA_REJECT"},
    {QUIL_XML_STANZA_FAIL, "VORNA_FAIL"},
    {QUIL_XML_STANZA_REJECTED, "VORNA_REJECTED"},
    {QUIL_XML_STANZA_UNPARSEABLE, "unparseable"},
    {QUIL_XML_STANZA_UNKNOWN_XML, "unknown XML"},
    {QUIL_XML_STANZA_UNKNOWN_VORNA, "unknown VORNA XML"},
};

// Stanza element names in the order the classifier tries them (REJECTED before REJECT).
constexpr StanzaName kStanzaElements[] = {
    {QUIL_XML_STANZA_REJECTED, "REJECTED"}, {QUIL_XML_STANZA_VERSION, "VERSION"},
    {QUIL_XML_STANZA_REJECT, "REJECT"},     {QUIL_XML_STANZA_HELLO, "HELLO"},
    {QUIL_XML_STANZA_FAIL, "FAIL"},
};

struct Module {
    bool initialized = false;
    quil_xml_hooks hooks{};
};
Module g_module;

// ---- the system's hooks -------------------------------------------------------------------

int evpInit(quil_xml_sha256_ctx* ctx) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return 0;
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return 0;
    }
    ctx->state = md;
    return 1;
}

int evpUpdate(quil_xml_sha256_ctx* ctx, const void* data, size_t length) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->state), data, length);
}

int evpFinal(uint8_t digest[QUIL_XML_HASH_SIZE], quil_xml_sha256_ctx* ctx) {
    auto* md = static_cast<EVP_MD_CTX*>(ctx->state);
    const int ok = EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    ctx->state = nullptr;
    return ok;
}

void eventLog(int32_t level, const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SSIG, level, 0, "%s", text);
}

constexpr quil_xml_hooks kSystemHooks = {evpInit, evpUpdate, evpFinal, eventLog};

// ---- small helpers ------------------------------------------------------------------------

bool allZero(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

size_t boundedLength(const char* text, size_t size) {
    return strnlen(text, size);
}

void appendHex(std::string& out, const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

// Attribute values go into double quotes: the five XML specials become references, and so do
// tab, LF and CR, which a parser would otherwise read as blanks.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
}

// Why a text cannot go into the stanza as it is.
enum class Carried { Yes, ControlCharacter, NotXmlUtf8 };

// XML 1.0 has no form, raw or as a reference, for the control characters other than tab, LF
// and CR, nor for U+FFFE and U+FFFF; the host reads the stanza as UTF-8, so a byte sequence
// that is no well-formed UTF-8 makes it ill-formed as well.
Carried xmlCanCarry(const char* text, size_t size) {
    constexpr size_t kLongest = QUIL_XML_NAME_SIZE;  // the longer of the two text fields
    uint32_t codePoints[kLongest];
    const size_t length = boundedLength(text, std::min(size, kLongest));
    uint64_t count = length;
    if (vorna::utf::utf8ToCodePoints(reinterpret_cast<const uint8_t*>(text), length, codePoints,
                                     &count) != vorna::utf::Status::Complete) {
        return Carried::NotXmlUtf8;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t c = codePoints[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return Carried::ControlCharacter;
        if (c == 0xFFFE || c == 0xFFFF) return Carried::NotXmlUtf8;
    }
    return Carried::Yes;
}

bool validSpi(uint32_t spi) {
    return spi == 0 || (spi >= QUIL_XML_SPI_MIN && spi <= QUIL_XML_SPI_MAX);
}

class Sha256 {
public:
    Sha256() { ok_ = g_module.hooks.sha256_init(&ctx_) == 1; }
    ~Sha256() {
        if (ctx_.state != nullptr) {
            uint8_t discard[QUIL_XML_HASH_SIZE];
            (void)g_module.hooks.sha256_final(discard, &ctx_);  // releases the state only
        }
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const void* data, size_t length) {
        if (ok_ && length != 0) ok_ = g_module.hooks.sha256_update(&ctx_, data, length) == 1;
    }
    void addText(const char* text, size_t size) { add(text, boundedLength(text, size)); }
    bool finish(uint8_t out[QUIL_XML_HASH_SIZE]) {
        if (!ok_) return false;
        ok_ = g_module.hooks.sha256_final(out, &ctx_) == 1;
        ctx_.state = nullptr;
        return ok_;
    }

private:
    quil_xml_sha256_ctx ctx_{};
    bool ok_ = false;
};

void requireHashing() {
    XML_CHECK(g_module.initialized);
}

// A text as it may enter a log line: cut, with ':', '/', '<' and '>' turned into '_'.
std::string loggable(const char* text, size_t size, size_t keep) {
    std::string out(text, boundedLength(text, size));
    if (out.size() > keep) out.resize(keep);
    for (char& c : out) {
        if (c == ':' || c == '/' || c == '<' || c == '>') c = '_';
    }
    return out;
}

// ---- writing ------------------------------------------------------------------------------

// A control byte in a text would make the HELLO ill-formed for the host.
int32_t checkCarried(const quil_xml_hello_info* info) {
    Carried carried = xmlCanCarry(info->version, QUIL_XML_VERSION_SIZE);
    const auto next = [&carried](const char* text, size_t size) {
        if (carried == Carried::Yes) carried = xmlCanCarry(text, size);
    };
    next(info->server_name, QUIL_XML_NAME_SIZE);
    for (int i = 0; i < info->mitm_count; ++i) {
        next(info->mitm[i].version, QUIL_XML_VERSION_SIZE);
        next(info->mitm[i].name, QUIL_XML_NAME_SIZE);
    }
    switch (carried) {
        case Carried::Yes:
            return QUIL_OK;
        case Carried::ControlCharacter:
            quil_xml_log(1,
                         "(quil_xml_create_hello) -- input hello_info has a control character "
                         "that XML cannot carry");
            break;
        case Carried::NotXmlUtf8:
            quil_xml_log(1,
                         "(quil_xml_create_hello) -- input hello_info has a text that is not "
                         "UTF-8 XML can carry");
            break;
    }
    return QUIL_XML_ERR_BAD_HELLO;
}

// A version or a name holds 1 to size - 1 characters.
bool fieldFits(size_t length, size_t size) {
    return length >= 1 && length < size;
}

int32_t checkMitm(const quil_xml_mitm& m, int i) {
    const size_t v = boundedLength(m.version, QUIL_XML_VERSION_SIZE);
    const size_t n = boundedLength(m.name, QUIL_XML_NAME_SIZE);
    if (!fieldFits(v, QUIL_XML_VERSION_SIZE)) {
        quil_xml_log(1,
                     "(xml_create_mitm_hellos) -- input hello_info did not have valid mitm[%d] "
                     "version (length = %d)",
                     i, static_cast<int>(v));
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (!fieldFits(n, QUIL_XML_NAME_SIZE)) {
        quil_xml_log(1,
                     "(xml_create_mitm_hellos) -- input hello_info did not have valid mitm[%d] "
                     "name (length = %d)",
                     i, static_cast<int>(n));
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (!validSpi(m.spi_preference)) {
        quil_xml_log(1,
                     "(xml_create_mitm_hellos) -- input hello_info did not have valid non-zero "
                     "mitm[%d] SPI preference = %lu (valid range is [%d..%d])",
                     i, static_cast<unsigned long>(m.spi_preference), 256, 2147483647);
        return QUIL_XML_ERR_BAD_HELLO;
    }
    return QUIL_OK;
}

int32_t checkHello(const quil_xml_hello_info* info) {
    const size_t version = boundedLength(info->version, QUIL_XML_VERSION_SIZE);
    if (!fieldFits(version, QUIL_XML_VERSION_SIZE)) {
        quil_xml_log(
            1,
            "(quil_xml_create_hello) -- input hello_info did not have valid version (length = %d)",
            static_cast<int>(version));
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (info->session_id_hash_flag != 0 && allZero(info->session_id_hash, QUIL_XML_HASH_SIZE)) {
        quil_xml_log(
            1, "(quil_xml_create_hello) -- input hello_info did not have valid session_id_hash");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (info->session_id_hash_flag == 0 && allZero(info->session_id, QUIL_XML_SESSION_ID_SIZE)) {
        quil_xml_log(1,
                     "(quil_xml_create_hello) -- input hello_info did not have valid session_id");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (allZero(info->thumbprint_hash, QUIL_XML_HASH_SIZE)) {
        quil_xml_log(
            1, "(quil_xml_create_hello) -- input hello_info did not have valid thumbprint_hash");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    const size_t server = boundedLength(info->server_name, QUIL_XML_NAME_SIZE);
    if (!fieldFits(server, QUIL_XML_NAME_SIZE)) {
        quil_xml_log(1,
                     "(quil_xml_create_hello) -- input hello_info did not have valid server_name "
                     "(length = %d)",
                     static_cast<int>(server));
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (allZero(info->signature, QUIL_XML_HASH_SIZE)) {
        quil_xml_log(1, "(quil_xml_create_hello) -- input hello_info did not have valid signature");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (!validSpi(info->spi_preference)) {
        quil_xml_log(1,
                     "(quil_xml_create_hello) -- input hello_info did not have valid non-zero SPI "
                     "preference = %lu (valid range is [%d..%d])",
                     static_cast<unsigned long>(info->spi_preference), 256, 2147483647);
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (info->mitm_count > QUIL_XML_MAX_MITM) return QUIL_XML_ERR_BAD_HELLO;
    for (int i = 0; i < info->mitm_count; ++i) {
        if (const int32_t rc = checkMitm(info->mitm[i], i); rc != QUIL_OK) return rc;
    }
    return checkCarried(info);
}

std::string helloBody(const quil_xml_hello_info* info) {
    std::string body = "<VORNA><HELLO version=\"";
    appendEscaped(body, std::string_view(info->version, boundedLength(info->version, 8)));
    if (info->session_id_hash_flag != 0) {
        body += "\" sessionIDHash=\"";
        appendHex(body, info->session_id_hash, QUIL_XML_HASH_SIZE);
    } else {
        body += "\" sessionID=\"";
        appendHex(body, info->session_id, QUIL_XML_SESSION_ID_SIZE);
    }
    body += "\" spi=\"" + std::to_string(info->spi_preference) + "\">";
    body += "<SESSION thumbprint=\"";
    appendHex(body, info->thumbprint_hash, QUIL_XML_HASH_SIZE);
    body += "\" serverName=\"";
    appendEscaped(body, std::string_view(info->server_name, boundedLength(info->server_name, 80)));
    body += "\" /><SIGNATURE>";
    appendHex(body, info->signature, QUIL_XML_HASH_SIZE);
    body += "</SIGNATURE></HELLO>";
    if (info->mitm_count != 0) {
        body += "<MITM>";
        for (int i = 0; i < info->mitm_count; ++i) {
            const quil_xml_mitm& m = info->mitm[i];
            body += "<HELLO version=\"";
            appendEscaped(body, std::string_view(m.version, boundedLength(m.version, 8)));
            body += "\" name=\"";
            appendEscaped(body, std::string_view(m.name, boundedLength(m.name, 80)));
            body += "\"";
            if (m.spi_preference != 0) body += " spi=\"" + std::to_string(m.spi_preference) + "\"";
            body += " />";
        }
        body += "</MITM>";
    }
    body += "</VORNA>";
    return body;
}

std::string postRequest(const std::string& body) {
    char length[8];
    std::snprintf(length, sizeof length, "%4u", static_cast<unsigned>(body.size()));
    return std::string("POST /vorna-client HTTP/1.1\r\nFrom: ") + kClientAddress +
           "\r\nUser-Agent: VornaClient/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
           length + "\r\n\r\n" + body;
}

// ---- classifying --------------------------------------------------------------------------

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool containsNoCase(std::string_view text, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (startsWithNoCase(text.substr(i), needle)) return true;
    }
    return false;
}

// Why a received text was not classified goes to the common category, not the module's log.
void classifyLog(const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, 2, QUIL_ERR_NO_DEVICE, "%s", text);
}

// The decimal value after the line's first ':', or 0.
size_t contentLength(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    size_t i = colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t value = 0;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        value = value * 10 + static_cast<size_t>(line[i] - '0');
        if (value > QUIL_XML_MAX_RECEIVED) return value;  // too large either way
    }
    return value;
}

// The start of the body of an HTTP response with status 200 and a usable XML header, or
// npos after logging why not.
size_t httpBodyStart(std::string_view text) {
    const size_t statusEnd = text.find('\r');
    const std::string_view status = text.substr(0, statusEnd);
    if (status.substr(0, 7) != "HTTP/1.") {
        classifyLog("Couldn't find a valid HTTP version header version.");
        return std::string_view::npos;
    }
    if (status.find("200") == std::string_view::npos) {
        classifyLog("HTTP status code 200 not found.");
        return std::string_view::npos;
    }
    const size_t blank = text.find("\r\n\r\n");
    const size_t headerLength = blank == std::string_view::npos ? text.size() : blank + 4;
    bool typeFound = false;
    bool lengthFound = false;
    size_t pos = statusEnd;
    while (pos != std::string_view::npos && pos < headerLength) {
        const size_t next = text.find('\r', pos + 1);
        std::string_view line = text.substr(
            pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        if (containsNoCase(line, "Content-Type") && containsNoCase(line, "text/xml")) {
            typeFound = true;
        }
        if (containsNoCase(line, "Content-Length")) {
            const size_t value = contentLength(line);
            if (value > 0 && headerLength + value <= QUIL_XML_MAX_RECEIVED) lengthFound = true;
        }
        pos = next;
    }
    if (!typeFound) {
        classifyLog("Couldn't find a valid HTTP Content-Type.");
        if (!lengthFound) classifyLog("Couldn't find a valid HTTP Content-Length.");
        return std::string_view::npos;
    }
    if (!lengthFound) {
        classifyLog("Couldn't find a valid HTTP Content-Length.");
        return std::string_view::npos;
    }
    if (headerLength >= text.size()) {
        classifyLog("Couldn't find data after the HTTP header.");
        return std::string_view::npos;
    }
    return headerLength;
}

int32_t stanzaTypeAt(std::string_view text, size_t root) {
    if (text.size() - root <= 11) return QUIL_XML_STANZA_UNKNOWN_VORNA;
    const size_t open = text.find('<', root + 2);
    if (open == std::string_view::npos) return QUIL_XML_STANZA_UNKNOWN_VORNA;
    const std::string_view name = text.substr(open + 1);
    for (const StanzaName& element : kStanzaElements) {
        if (name.substr(0, std::strlen(element.description)) == element.description) {
            return element.type;
        }
    }
    return QUIL_XML_STANZA_UNKNOWN_VORNA;
}

}  // namespace

// ---- module -------------------------------------------------------------------------------

const quil_xml_hooks* quil_xml_system_hooks() {
    return &kSystemHooks;
}

int32_t quil_xml_init(const quil_xml_hooks* hooks) {
    XML_CHECK(hooks != nullptr && hooks->sha256_init != nullptr &&
              hooks->sha256_update != nullptr && hooks->sha256_final != nullptr);
    g_module.hooks = *hooks;
    g_module.initialized = true;
    quil_xml_log(2, "(quil_xml_init) -- Software Build ID: %s", kVornaInternalVersion);
    return QUIL_OK;
}

void quil_xml_exit() {
    g_module = Module{};
}

void quil_xml_log(int32_t level, const char* format, ...) {
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (g_module.hooks.log != nullptr) {
        g_module.hooks.log(level, line);
    } else {
        std::printf("%s\n", line);
    }
}

// ---- signatures ---------------------------------------------------------------------------

int32_t quil_xml_hello_signature(const quil_xml_hello_info* info, const char* tag,
                                 uint8_t out[QUIL_XML_HASH_SIZE]) {
    requireHashing();
    Sha256 sha;
    sha.add(tag, std::strlen(tag));
    sha.add(info->thumbprint_hash, QUIL_XML_HASH_SIZE);
    sha.addText(info->server_name, QUIL_XML_NAME_SIZE);
    return sha.finish(out) ? QUIL_OK : QUIL_ERR_FAILURE;
}

int32_t quil_xml_version_signatures(const char* tag, const char* requested, const char* negotiated,
                                    const quil_xml_mitm* mitm, uint8_t mitm_count,
                                    uint8_t request_out[QUIL_XML_HASH_SIZE],
                                    uint8_t negotiated_out[QUIL_XML_HASH_SIZE]) {
    requireHashing();
    Sha256 request;
    Sha256 reply;
    request.add(tag, std::strlen(tag));
    reply.add(tag, std::strlen(tag));
    request.addText(requested, QUIL_XML_VERSION_SIZE);
    reply.addText(requested, QUIL_XML_VERSION_SIZE);
    reply.addText(negotiated, QUIL_XML_VERSION_SIZE);
    for (int i = 0; i < mitm_count && i < static_cast<int>(QUIL_XML_MAX_MITM); ++i) {
        for (Sha256* sha : {&request, &reply}) {
            sha->addText(mitm[i].name, QUIL_XML_NAME_SIZE);
            sha->addText(mitm[i].version, QUIL_XML_VERSION_SIZE);
        }
    }
    const bool ok = request.finish(request_out);
    return reply.finish(negotiated_out) && ok ? QUIL_OK : QUIL_ERR_FAILURE;
}

// ---- writers ------------------------------------------------------------------------------

int32_t quil_xml_create_hello(quil_xml_hello_info* info, const char* tag, char* out, size_t size) {
    if (info == nullptr) {
        quil_xml_log(1, "(quil_xml_create_hello) -- invalid parameter");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (info->version[0] == '\0') std::memcpy(info->version, "1.0", 4);
    if (tag != nullptr && quil_xml_hello_signature(info, tag, info->signature) != QUIL_OK) {
        return QUIL_XML_ERR_BAD_HELLO;
    }
    if (out == nullptr) return QUIL_OK;
    const int32_t checked = checkHello(info);
    if (checked != QUIL_OK) return checked;
    const std::string body = helloBody(info);
    // Escaped values can make a body longer than the raw field sizes allow for.
    if (body.size() > QUIL_XML_MAX_BODY) {
        quil_xml_log(1, "(quil_xml_create_hello) -- body of %u bytes is too long",
                     static_cast<unsigned>(body.size()));
        return QUIL_XML_ERR_BAD_HELLO;
    }
    const std::string message = postRequest(body);
    if (message.size() + 1 > size) {
        quil_xml_log(1, "(quil_xml_create_hello) -- too small output buffer.");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    std::memcpy(out, message.c_str(), message.size() + 1);
    return QUIL_OK;
}

int32_t quil_xml_create_reject(char* out, size_t size) {
    if (out == nullptr) return QUIL_OK;
    const std::string message = postRequest(kRejectBody);
    if (message.size() + 1 > size) {
        XML_CHECK(g_module.initialized);
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, 2, QUIL_ERR_NO_DEVICE,
                                "(quil_xml_create_rejected) -- too small output buffer.");
        return QUIL_XML_ERR_BAD_HELLO;
    }
    std::memcpy(out, message.c_str(), message.size() + 1);
    return QUIL_OK;
}

// ---- classifier ---------------------------------------------------------------------------

void quil_xml_get_stanza_type(const char* text, size_t length, int32_t* framing, int32_t* type,
                              const char** start) {
    int32_t framingOut = QUIL_XML_FRAMING_NONE;
    int32_t typeOut = QUIL_XML_STANZA_UNPARSEABLE;
    const char* startOut = nullptr;
    const auto publish = [&] {
        if (framing != nullptr) *framing = framingOut;
        if (type != nullptr) *type = typeOut;
        if (start != nullptr) *start = startOut;
    };
    if (text == nullptr || length < 5) return publish();
    const std::string_view view(text, length);
    size_t root = std::string_view::npos;
    if (view.substr(0, 7) == "<VORNA>") {
        root = 0;
    } else {
        if (view.substr(0, 4) == std::string_view("\0\0\0\0", 4)) {
            if (length < 9) return publish();
            framingOut = QUIL_XML_FRAMING_APDU;
        }
        const size_t body = httpBodyStart(view);
        if (body == std::string_view::npos) return publish();
        root = view.find("<VORNA", body);
        if (root == std::string_view::npos || view.find('>', root + 6) == std::string_view::npos) {
            return publish();
        }
    }
    if (framingOut == QUIL_XML_FRAMING_NONE) framingOut = QUIL_XML_FRAMING_XML;
    startOut = text + root;
    typeOut = stanzaTypeAt(view, root);
    publish();
}

const char* quil_xml_get_stanza_type_desc(int32_t type) {
    for (const StanzaName& name : kStanzaNames) {
        if (name.type == type) return name.description;
    }
    quil_assert(0, __func__, static_cast<int32_t>(__LINE__));
}

// ---- version rule and validation ----------------------------------------------------------

int64_t quil_xml_version_value(const char* version) {
    if (std::strncmp(version, "1.0", QUIL_XML_VERSION_SIZE) == 0) return 0x10000;
    if (std::strncmp(version, "1.1", QUIL_XML_VERSION_SIZE) == 0) return 0x10001;
    const std::string_view text(version, boundedLength(version, 7));
    const size_t dot = text.find('.');
    const bool shaped = dot != std::string_view::npos && dot != 0 && dot + 1 < text.size() &&
                        text.find('.', dot + 1) == std::string_view::npos &&
                        text.find_first_not_of("0123456789.") == std::string_view::npos;
    if (shaped) {
        const std::string_view major = text.substr(0, dot);
        const std::string_view minor = text.substr(dot + 1);
        const bool canonical = major[0] != '0' && (minor[0] != '0' || minor == "0");
        const int64_t value =
            std::stoll(std::string(major)) * 65536 + std::stoll(std::string(minor));
        if (canonical && value >= 65538) return value;
    }
    quil_xml_log(1, "Expecting a version, \"1.0\", \"1.1\", or greater than or equal to \"1.1\".");
    return QUIL_ERR_INVALID_ARG;
}

int32_t quil_xml_validate_version(const quil_xml_version_info* info, const char* tag) {
    XML_CHECK(info != nullptr && tag != nullptr);
    if (std::strncmp(info->negotiated_version, "1.1", QUIL_XML_VERSION_SIZE) > 0) {
        quil_xml_log(1,
                     "(quil_xml_validate_version): version is invalid, expected version \"1.0\" "
                     "or \"1.1\", got \"%s\"",
                     loggable(info->negotiated_version, QUIL_XML_VERSION_SIZE, 7).c_str());
        return QUIL_XML_ERR_VERSION;
    }
    uint8_t request[QUIL_XML_HASH_SIZE];
    uint8_t negotiated[QUIL_XML_HASH_SIZE];
    const uint8_t count = static_cast<uint8_t>(
        info->mitm_count > QUIL_XML_MAX_MITM ? uint32_t{QUIL_XML_MAX_MITM} : info->mitm_count);
    if (quil_xml_version_signatures(tag, info->requested_version, info->negotiated_version,
                                    info->mitm, count, request, negotiated) != QUIL_OK) {
        return QUIL_XML_ERR_REQUEST_SIGNATURE;
    }
    // Both are keyed by the session tag: compared in a time that does not tell a peer how many
    // leading bytes of a forged one matched.
    if (CRYPTO_memcmp(request, info->request_signature, QUIL_XML_HASH_SIZE) != 0) {
        quil_xml_log(1,
                     "(quil_xml_validate_version): request signature from xml does not match "
                     "calculated signature");
        return QUIL_XML_ERR_REQUEST_SIGNATURE;
    }
    if (CRYPTO_memcmp(negotiated, info->negotiated_signature, QUIL_XML_HASH_SIZE) != 0) {
        quil_xml_log(1,
                     "(quil_xml_validate_version): negotiated signature from xml does not match "
                     "calculated signature");
        return QUIL_XML_ERR_SIGNATURE;
    }
    if (count >= 2) {
        for (int i = 0; i < count; ++i) {
            quil_xml_log(2, "(quil_xml_validate_version): MITM#%d %s", i + 1,
                         loggable(info->mitm[i].name, QUIL_XML_NAME_SIZE, 79).c_str());
        }
    }
    return QUIL_OK;
}

// ---- hash text ----------------------------------------------------------------------------

bool quil_xml_read_hash_text(const char* text, size_t length, uint8_t out[QUIL_XML_HASH_SIZE]) {
    const std::string_view view(text, length);
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = view.find_first_not_of(blanks);
    if (first == std::string_view::npos) return false;
    const size_t end = std::min(view.find_first_of(blanks, first), view.size());
    if (view.find_first_not_of(blanks, end) != std::string_view::npos) {
        quil_xml_log(
            1,
            "Parsing for a SHA-256 hash value, expected exactly one value, received a second one.");
        return false;
    }
    const std::string_view hex = view.substr(first, end - first);
    if (hex.size() != 2 * QUIL_XML_HASH_SIZE) {
        quil_xml_log(1, "Hex SHA-256 string was wrong length, expected %d, received %d.",
                     static_cast<int>(2 * QUIL_XML_HASH_SIZE), static_cast<int>(hex.size()));
        return false;
    }
    int parsed = 0;
    for (size_t i = 0; i < QUIL_XML_HASH_SIZE; ++i) {
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            break;
        }
        out[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        ++parsed;
    }
    if (parsed != static_cast<int>(QUIL_XML_HASH_SIZE)) {
        quil_xml_log(1,
                     "Hex SHA-256 string was not valid length, expected %d parses, performed %d.",
                     static_cast<int>(QUIL_XML_HASH_SIZE), parsed);
        return false;
    }
    return true;
}
