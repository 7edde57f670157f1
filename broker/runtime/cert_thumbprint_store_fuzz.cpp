// libFuzzer target: the thumbprint store's file as it may be found on disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "broker/runtime/cert_thumbprint_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/cert_store_fuzz." + std::to_string(getpid());
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    vorna::broker::CertThumbprintStore store(path);
    if (store.load()) {
        // Whatever loads saves and loads again to the same entries.
        vorna::broker::CertThumbprintStore again(path);
        if (!store.save() || !again.load() || again.entries().size() != store.entries().size()) {
            __builtin_trap();
        }
    }
    return 0;
}
