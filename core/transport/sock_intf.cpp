// The local interface list: the host name's addresses, each with the MAC address and
// name of the adapter that carries it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/transport/sock_internal.h"
#include "platform/network_adapters.h"

namespace {

const char* familyName(uint16_t family) {
    switch (family) {
        case QUIL_AF_UNSPEC:
            return "unspecified";
        case QUIL_AF_INET:
            return "IPv4";
        case QUIL_AF_NETBIOS:
            return "NETBIOS";
        case QUIL_AF_INET6:
            return "IPv6";
        default:
            return "Undefined";
    }
}

void copyText(char* out, size_t size, const std::string& text) {
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

int resolve(const char* host, const quil_sock_hints* hints, AddrInfoList* out) {
    addrinfo want{};
    addrinfo* result = nullptr;
    if (hints != nullptr) {
        want.ai_flags = hints->flags;
        want.ai_family = vorna::transport::systemFamily(hints->family);
        if (want.ai_family < 0) return EAI_FAMILY;
        want.ai_socktype = hints->socktype;
        want.ai_protocol = hints->protocol;
    }
    int rc = ::getaddrinfo(host, "80", hints != nullptr ? &want : nullptr, &result);
    if (rc == 0) out->reset(result);
    return rc;
}

// The host name's addresses; a lookup the hints refuse is tried again without them.
int32_t resolveHost(const char* host, const quil_sock_hints* hints, AddrInfoList* list) {
    int rc = resolve(host, hints, list);
    if (rc == 0) return 0;
    mQUIL_EVENT_LOG_MESSAGE(
        QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_DEBUG, rc,
        "%s() failed to return addr info for host %s service %s with return code %d - "
        "retrying with no hints.",
        "sock_getaddrinfo", host, "80", rc);
    rc = resolve(host, nullptr, list);
    if (rc == 0) return 0;
    int32_t code = quil_sock_error_from_gai(rc, errno);
    mQUIL_EVENT_LOG_MESSAGE(
        QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, code,
        "quil_sock_get_intf_list() sock_getaddrinfo() failed with error %d - %s", code,
        quil_sock_error_name(code));
    return code;
}

// One record from one resolved address: the address with port 0, its family and its text.
void fillAddress(quil_sock_intf& record, const addrinfo& ai) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ai.ai_addr, ai.ai_addrlen);
    int32_t length = 0;
    vorna::transport::fromSystemAddress(sa, &record.address, &length);
    std::memset(reinterpret_cast<uint8_t*>(&record.address) + 2, 0, 2);  // port 0
    record.address_len = static_cast<int32_t>(ai.ai_addrlen);
    copyText(record.family_name, sizeof record.family_name, familyName(record.address.family));
    uint16_t port = 0;
    if (quil_sock_sockaddr_to_text(&record.address, record.address_text, sizeof record.address_text,
                                   &port) != 0) {
        copyText(record.address_text, sizeof record.address_text, "failed to resolve address");
    }
}

bool listed(const std::vector<std::string>& addresses, const char* address) {
    for (const std::string& carried : addresses) {
        if (carried == address) return true;
    }
    return false;
}

// Whether the address is one of the adapter's unicast addresses, of either family.
bool carriesAddress(const vorna::platform::NetworkAdapterInfo& adapter, const char* address) {
    return listed(adapter.ipv4Addresses, address) || listed(adapter.ipv6Addresses, address);
}

// The MAC address and name of the adapter carrying the record's address, and the host name.
void fillAdapter(quil_sock_intf& record,
                 const std::vector<vorna::platform::NetworkAdapterInfo>& adapters,
                 const char* host) {
    for (const auto& adapter : adapters) {
        if (!carriesAddress(adapter, record.address_text)) continue;
        // A tun device has no link address: its empty vector has no storage to copy from.
        size_t n = adapter.hardwareAddress.size() < 6 ? adapter.hardwareAddress.size() : 6;
        if (n != 0) std::memcpy(record.mac, adapter.hardwareAddress.data(), n);
        copyText(record.description, sizeof record.description, adapter.name);
        copyText(record.host_name, sizeof record.host_name, host);
        return;
    }
}

}  // namespace

int32_t quil_sock_get_intf_list(const quil_sock_hints* hints, quil_sock_intf* records,
                                uint32_t* count) {
    if (records == nullptr || count == nullptr) return QUIL_ERR_INVALID_ARG;
    uint32_t capacity = *count;
    std::memset(records, 0, sizeof(quil_sock_intf) * capacity);
    *count = 0;

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        int32_t code = quil_sock_error_from_errno(errno);
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, code,
                                "quil_sock_get_intf_list() gethostname() failed - %s",
                                quil_sock_error_name(code));
        return code;
    }
    AddrInfoList list(nullptr, &freeaddrinfo);
    const int32_t resolved = resolveHost(host, hints, &list);
    if (resolved != 0) return resolved;

    uint32_t filled = 0;
    for (const addrinfo* ai = list.get(); ai != nullptr && filled < capacity; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        fillAddress(records[filled++], *ai);
    }
    *count = filled;

    std::vector<vorna::platform::NetworkAdapterInfo> adapters;
    if (vorna::platform::networkAdapters().listAdapters(adapters) != 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                "%s: GetAdaptersAddresses failed!", __func__);
        return QUIL_ERR_FAILURE;
    }
    for (uint32_t i = 0; i < filled; ++i) fillAdapter(records[i], adapters, host);
    return 0;
}
