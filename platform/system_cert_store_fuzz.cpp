// Fuzz target: the certificate files the stores read, a CA bundle and a certificate of the
// user's folder with its key file, which other programs write. Every certificate handed out is one
// block from its begin line to its end line, with no other begin or end line inside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_cert_store.h"
#include "testing/support/temp_folder.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

size_t occurrences(std::string_view text, std::string_view marker) {
    size_t count = 0;
    for (size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1))
        ++count;
    return count;
}

void checkBlocks(const std::vector<std::string>& pems) {
    for (const std::string& pem : pems) {
        const std::string_view text(pem);
        if (text.substr(0, kBegin.size()) != kBegin) std::abort();
        if (text.size() < kEnd.size() || text.substr(text.size() - kEnd.size()) != kEnd)
            std::abort();
        if (occurrences(text, kBegin) != 1 || occurrences(text, kEnd) != 1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorna::testing::TempFolder folder("system_cert_store_fuzz");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    folder.write("bundle.crt", bytes);
    folder.write("work.pem", bytes);
    folder.write("work.key", bytes);
    auto store = vorna::platform::make_system_cert_store(folder.file("bundle.crt"), folder.str());

    std::vector<std::string> roots;
    if (!store->enumerate("ROOT", roots)) std::abort();
    checkBlocks(roots);
    std::vector<std::string> personal;
    if (!store->enumerate("MY", personal)) std::abort();
    if (personal.size() > 1) std::abort();
    checkBlocks(personal);
    // With their keys: each personal certificate comes with its key file's bytes, whole.
    std::vector<vorna::platform::SystemCertEntry> entries;
    if (!store->entries("MY", entries) || entries.size() != personal.size()) std::abort();
    for (const auto& entry : entries) {
        if (entry.private_key_pem != bytes || entry.friendly_name != "work") std::abort();
    }
    return 0;
}
