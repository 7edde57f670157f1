// What a general-purpose URL reader (Qt's QUrl, strict mode) makes of an address, for tests
// that hold one of our own address readers against it. Header-only; a test program that
// includes it links Qt5::Core.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QString>
#include <QUrl>
#include <cstring>
#include <optional>
#include <string>

namespace vorna::testing {

struct ReferenceAuthority {
    std::string host;  // without brackets, lower-cased, IDN labels in their ACE form
    int port = -1;     // -1 when the URL gives none
};

// The host and port QUrl reads from `url`; nothing when it takes the text for no URL or finds
// no host in it.
inline std::optional<ReferenceAuthority> referenceAuthority(const std::string& url) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                      QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    return ReferenceAuthority{parsed.host(QUrl::FullyEncoded).toLower().toStdString(),
                              parsed.port(-1)};
}

// True when the system's numeric conversion takes the text for an IPv4 or IPv6 address.
inline bool isNumericHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found != nullptr) freeaddrinfo(found);
    return numeric;
}

// True when the reference made an IPv4 address of a text the system takes for no address
// ("+8" is 0.0.0.8 to QUrl): the system would look that text up as a name, which is no
// difference of ours.
inline bool onlyTheReferenceReadsAnAddress(const std::string& ours, const std::string& reference) {
    in_addr address{};
    return inet_pton(AF_INET, reference.c_str(), &address) == 1 && !isNumericHost(ours);
}

// True when both texts name the same host: the same name regardless of letter case, or two
// numeric spellings of one address ("0x7f.1" and "127.0.0.1"), as the system's resolver
// reads them.
inline bool sameHost(const std::string& ours, const std::string& reference) {
    const QString a = QString::fromStdString(ours).toLower();
    if (a == QString::fromStdString(reference).toLower()) return true;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    bool same = false;
    if (getaddrinfo(ours.c_str(), nullptr, &hints, &first) == 0 &&
        getaddrinfo(reference.c_str(), nullptr, &hints, &second) == 0) {
        same = first->ai_addrlen == second->ai_addrlen &&
               std::memcmp(first->ai_addr, second->ai_addr, first->ai_addrlen) == 0;
    }
    if (first != nullptr) freeaddrinfo(first);
    if (second != nullptr) freeaddrinfo(second);
    return same;
}

}  // namespace vorna::testing
