// libFuzzer target: a certificate file as a user's import folder may hold it. Every block that
// imports begins at a certificate marker, so no more certificates come out than markers went in.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/transport/cert_chain.h"
#include "broker/transport/certificate_importer.h"

namespace {

size_t markersIn(std::string_view text) {
    constexpr std::string_view kMarker = "-----BEGIN CERTIFICATE-----";
    size_t count = 0;
    for (size_t at = text.find(kMarker); at != std::string_view::npos;
         at = text.find(kMarker, at + kMarker.size()))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The importer reads a path: the bytes go into an anonymous file reached through /proc.
    static const int fd = memfd_create("certificate_importer_fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    Security::cX509_CERT_CHAIN list;
    broker_link::import_pem_file("/proc/self/fd/" + std::to_string(fd), list);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (list.size() > markersIn(text)) __builtin_trap();
    return 0;
}
