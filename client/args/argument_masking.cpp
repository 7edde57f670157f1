#include "client/args/argument_masking.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii_case.h"

namespace vorna::args {
namespace {

void maskFrom(char* text) {
    for (; *text != '\0'; ++text) *text = '*';
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// In ASCII letter case alone, as strncasecmp has it in the "C" locale: in the user's locale
// (Turkish, where the small letter of 'I' is a dotless i) a secret would stay readable.
bool startsWithIgnoringCase(const char* text, const char* prefix) {
    return vorna::platform::asciiStartsWithIgnoringCase(text, prefix);
}

// Where the host part of a link ends, read as given (not decoded).
char* hostPartEnd(char* host) {
    return host + std::strcspn(host, "/?");
}

// The password of a connection link's user information ("<scheme>//user:password@host"),
// which the program drops unused: from the first ':' of the host part to its last '@'.
void maskLinkPassword(char* host) {
    char* hostEnd = hostPartEnd(host);
    char* at = nullptr;
    for (char* c = host; c != hostEnd; ++c) {
        if (*c == '@') at = c;
    }
    if (at == nullptr) return;
    char* colon = static_cast<char*>(std::memchr(host, ':', static_cast<size_t>(at - host)));
    if (colon != nullptr) std::fill(colon + 1, at, '*');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character at `text` as the parser reads a connect link, once percent-decoded, and how many
// characters of the argument it takes: "%3F" is a '?' of three characters.
char decodedAt(const char* text, size_t& width) {
    if (text[0] == '%' && isHexDigit(text[1]) && isHexDigit(text[2])) {
        width = 3;
        const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        return static_cast<char>(value(text[1]) * 16 + value(text[2]));
    }
    width = 1;
    return text[0];
}

// The first character at or after `text` that reads as `wanted` once decoded; the end when none.
char* findDecoded(char* text, char wanted) {
    for (size_t width = 1; *text != '\0'; text += width) {
        if (decodedAt(text, width) == wanted) return text;
    }
    return text;
}

// Every value of a connect link's query, read once percent-decoded: from the first '=' of each
// '&'-separated item to the item's end. The character that ends the host part as given
// (`hostEnd`) stays where a value read decoded covers it: masked, it would end the host part
// no longer, and a later masking of the same text would read another password in it.
void maskQueryValues(char* query, const char* hostEnd) {
    while (*query != '\0') {
        char* itemEnd = findDecoded(query, '&');
        for (size_t width = 1; query != itemEnd; query += width) {
            if (decodedAt(query, width) == '=') {
                for (char* c = query + width; c != itemEnd; ++c) {
                    if (c != hostEnd) *c = '*';
                }
                break;
            }
        }
        query = itemEnd;
        if (*query != '\0') {
            size_t width = 1;
            decodedAt(query, width);
            query += width;
        }
    }
}

// The connection links the parser takes in place of options; the first is the direct form.
constexpr const char* kLinkSchemes[] = {"quillmar-vorna://", "vorna://", "file:vorna://"};

const char* linkSchemeOf(const char* argument) {
    for (const char* scheme : kLinkSchemes) {
        if (startsWithIgnoringCase(argument, scheme)) return scheme;
    }
    return nullptr;
}

// A connection link's secrets. The connect form ("vorna://", "file:vorna://") carries its
// token in the query, with the broker's session cookie among its claims, and an OpenID Connect
// redirect its authorization code; the direct form's query only names the user, domain and
// desktop.
void maskLinkSecrets(char* argument, const char* scheme) {
    char* host = argument + std::strlen(scheme);
    maskLinkPassword(host);
    if (scheme != kLinkSchemes[0]) {
        if (char* query = findDecoded(host, '?'); *query != '\0') {
            size_t width = 1;
            decodedAt(query, width);
            maskQueryValues(query + width, hostPartEnd(host));
        }
    }
}

// What a command-line argument holds of a secret option's value.
struct SecretOption {
    bool valueFollows = false;    // the option alone: its value is the next argument
    char* joinedValue = nullptr;  // the value given in the same argument
};

// The long options whose values are secrets: the password, the broker's session cookie and the
// session tag. The parser splits an argument at its first blank into option and value, so an
// option with one blank after it and nothing more is the bare option. The long name in another
// letter case is no option to the parser, but what follows it was meant as its value all the same.
SecretOption secretOptionOf(char* argument) {
    static constexpr const char* kSecretLongOptions[] = {"--password", "--sessionid",
                                                         "--session-id", "--connect-tag"};
    for (const char* name : kSecretLongOptions) {
        const size_t length = std::strlen(name);
        if (!startsWithIgnoringCase(argument, name)) continue;
        const char* rest = argument + length;
        if (*rest == '\0' || std::strcmp(rest, " ") == 0) return {true, nullptr};
        if (*rest == '=' || *rest == ' ') return {false, argument + length + 1};
    }
    if (std::strcmp(argument, "-p") == 0 || std::strcmp(argument, "-p ") == 0)
        return {true, nullptr};
    if (startsWith(argument, "-p")) return {false, argument + 2};  // "-p<text>", dash or not
    return {};
}

// The first "-NSDocumentRevisionsDebugMode", which the parser drops together with the argument
// after it; -1 when there is none. The program path is among what the parser filters.
int firstDebugModeArgument(int argc, char** argv) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], "-NSDocumentRevisionsDebugMode") == 0) return i;
    }
    return -1;
}

}  // namespace

// The parser drops platform arguments and takes connection links out of the arguments before it
// reads any option, so a secret option's value is the next argument it keeps. A direct link it
// refuses is kept (and then is that value, its own secrets hidden as the parser hides them);
// one it takes is not: the argument after such a link may be the value, or an option of its own.
void maskSecretArguments(int argc, char** argv) {
    const int debugMode = firstDebugModeArgument(argc, argv);
    bool valuePending = false;      // a secret option waits for its value
    bool valueMayBeOption = false;  // a direct link came between: that value may be an option
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        char* argument = argv[i];
        const bool dropped = (debugMode >= 0 && (i == debugMode || i == debugMode + 1)) ||
                             startsWith(argument, "-qmljsdebugger=");
        // A process serial number, though it begins like "-p<text>"; masked, it would no longer
        // read as one, and the next pass would take it for the pending value.
        if (startsWith(argument, "-psn_0_")) continue;
        const char* scheme = linkSchemeOf(argument);
        if (valuePending && !dropped && scheme == nullptr) {
            const bool optionFollows = valueMayBeOption && secretOptionOf(argument).valueFollows;
            maskFrom(argument);
            valuePending = optionFollows;
            valueMayBeOption = false;
            continue;
        }
        if (const SecretOption option = secretOptionOf(argument); option.valueFollows) {
            if (!dropped) valuePending = true;
        } else if (option.joinedValue != nullptr) {
            maskFrom(option.joinedValue);
        } else if (scheme != nullptr) {
            maskLinkSecrets(argument, scheme);
            if (valuePending && scheme == kLinkSchemes[0]) valueMayBeOption = true;
        }
    }
}

}  // namespace vorna::args
